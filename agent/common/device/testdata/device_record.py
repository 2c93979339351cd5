#!/usr/bin/env python3
"""Writes device_record.json: the device record the JSON test builds, encoded independently
of the agent (compact, keys in record order, "<", ">" and "&" escaped as \\u00XX)."""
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
text = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
text = text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
pathlib.Path(__file__).with_name("device_record.json").write_text(text + "\n", encoding="utf-8")
