#!/usr/bin/env python3
"""Writes device_record.json and device_record_full.json: the device records the JSON test
builds, encoded independently of the agent (compact, keys in record order, "<", ">" and "&"
escaped as \\u00XX)."""
import json
import pathlib

record = {
    "accountId": "alice@example.com",
    "geoLattitude": "48.8566",
    "geoLongitude": "2.3522",
    "city": "Paris",
    "country": "FR",
    "state": "IDF",
    "classType": "IT",
    "rmDeviceUid": "9f3c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f",
    "ceaUuid": "0b0e5b3e-1111-4222-8333-944455556666",
    "deviceClass": "darwin",
    "vendorClass": "Northwind <Systems> & Co NW220-R3",
    "vendor": "Northwind <Systems> & Co",
    "model": "NW220-R3",
    "rmPublicIp": "203.0.113.9",
    "attachTime": 1700000000000,
    "mac": "52.54.00.aa.bb.03",
    "nodeId": "70000",
    "hostName": "build-host",
    "os": "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)",
    "ipV4s": ["100.64.0.2"],
    "serialNumber": "NWS-4711-0815",
    "discoveredBy": "CEA",
    "eventOpType": "Login",
    "atHash": "tok-123",
    "sessionId": "sess-9",
    "malwareEv": {
        "malwarednsquery": "bad.example",
        "malwaretype": "trojan",
        "malwareclassifieddate": "2024-01-31",
        "malwareidentfier": "feed",
        "detectedtime": 1700000001000,
        "isitavirus": False,
        "virusname": "",
        "infectedfilename": "",
    },
}

# Every field set: each key of the record in its place, numbers as numbers, lists as lists.
full = {
    "accountId": "bob",
    "geoLattitude": "-19.015438",
    "geoLongitude": "29.154857",
    "city": "Harare",
    "country": "ZW",
    "state": "HA",
    "classType": "IT",
    "rmDeviceUid": "uid-1",
    "ceaUuid": "cea-1",
    "deviceClass": "darwin",
    "vendorClass": "Vendor Model",
    "vendor": "Vendor",
    "model": "Model",
    "rmDevicePlatform": "platform",
    "rmPlatformVersion": "13.4",
    "rmDeviceType": "laptop",
    "rmPublicIp": "198.51.100.7",
    "attachTime": 1700000000000,
    "detachTime": 1700000100000,
    "mac": "aa.bb.cc.dd.ee.ff",
    "nodeId": "4711",
    "hostName": "host",
    "os": "os 1",
    "ipV4s": ["100.64.0.2", "192.0.2.5/24"],
    "ipV6s": ["fd00::5/64"],
    "subnet": "100.64.0.0/10",
    "serialNumber": "SN-1",
    "discoveredBy": "CEA",
    "eventOpType": "Logout",
    "atHash": "h",
    "sessionId": "s",
    "malwareEv": {
        "malwarednsquery": "",
        "malwaretype": "",
        "malwareclassifieddate": "",
        "malwareidentfier": "",
        "detectedtime": 1700000002000,
        "isitavirus": True,
        "virusname": "Eicar-Test-Signature",
        "infectedfilename": "/home/u/eicar.com",
    },
}


def write(name, rec):
    text = json.dumps(rec, separators=(",", ":"), ensure_ascii=False)
    text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
    pathlib.Path(__file__).with_name(name).write_text(text + "\n", encoding="utf-8")


write("device_record.json", record)
write("device_record_full.json", full)
