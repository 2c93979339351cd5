// Sample reports for the mock platforms: a system report of one laptop and a firmware
// table dump of one server, both made up for this agent.
#include "common/device/inventory.h"

namespace device {

// Darwin system report read by parseDarwinReport, which keeps only the key and value lines under
// "Hardware Overview:" and "System Software Overview:". The SampleReports test expects the blank
// line under each heading not to end the section. Each section does end at the next line that
// MatchKeyValue rejects, such as "Software:" or "Language & Region:", where nothing follows the
// colon. The later sections, with keys like "Type" and "Serial Number", therefore never reach the
// result.
const std::string_view MockDwBasicInv = R"report(Hardware:

    Hardware Overview:

      Model Name: MacBook Pro
      Model Identifier: MacBookPro16,1
      Processor Name: 8-Core Intel Core i9
      Processor Speed: 2,3 GHz
      Number of Processors: 1
      Total Number of Cores: 8
      L2 Cache (per Core): 256 KB
      L3 Cache: 16 MB
      Hyper-Threading Technology: Enabled
      Memory: 16 GB
      System Firmware Version: 1916.80.2.0.0 (iBridge: 20.16.4252.0.0,0)
      OS Loader Version: 564.40.4~66
      Serial Number (system): C02ZK0TSMD6T
      Hardware UUID: 6B29FC40-CA47-1067-B31D-00DD010662DA
      Provisioning UDID: 6B29FC40-CA47-1067-B31D-00DD010662DA
      Activation Lock Status: Disabled

Software:

    System Software Overview:

      System Version: macOS 13.4 (22F66)
      Kernel Version: Darwin 22.5.0
      Boot Volume: Macintosh HD
      Boot Mode: Normal
      Computer Name: Build Laptop 7
      User Name: Build User (build)
      Secure Virtual Memory: Enabled
      System Integrity Protection: Enabled
      Time since boot: 3 days, 2 hours, 11 minutes

Language & Region:

    General:

      Preferred Languages:
      en-US
      Time Format: 24-Hour
      Temperature Scale: Celsius

Network:

    Wi-Fi:

      Type: AirPort
      Hardware: AirPort
      BSD Device Name: en0
      IPv4 Addresses: 192.168.1.23
      IPv4:
          Addresses: 192.168.1.23
          Configuration Method: DHCP
          Interface Name: en0
          Subnet Masks: 255.255.255.0

Power:

    Battery Information:

      Model Information:
          Serial Number: D86029604E0K2GQAP
          Manufacturer: SMP
          Device Name: bq20z451
)report";

// Firmware table dump read by parseLxInfo, which looks for the first line starting with "System
// Information" in column 0. The processor block above it is skipped, so its "Manufacturer:
// Northwind" is not taken. The tab-indented lines after the header give six keys with the leading
// tab dropped. The block ends at the next "Handle" line, which has no colon, so later blocks
// cannot overwrite "Manufacturer" or "Serial Number".
const std::string_view MockLxHwSw = R"report(# dmidecode 3.1
Getting SMBIOS data from sysfs.
SMBIOS 2.8 present.

Handle 0x0400, DMI type 4, 42 bytes
Processor Information
	Socket Designation: CPU 0
	Type: Central Processor
	Family: Other
	Manufacturer: Northwind
	Version: NW-8 Virtual CPU
	Max Speed: 2000 MHz
	Core Count: 4

Handle 0x0100, DMI type 1, 27 bytes
System Information
	Manufacturer: Northwind Systems
	Product Name: NW-Server 220
	Version: NW220-R3
	Serial Number: NWS-4711-0815
	UUID: 9f3c1d2e-5a6b-4c7d-8e9f-0a1b2c3d4e5f
	Family: Not Specified

Handle 0x0200, DMI type 2, 15 bytes
Base Board Information
	Manufacturer: Northwind Systems
	Product Name: NWB-220
	Serial Number: NWB-0042

Handle 0x0300, DMI type 3, 21 bytes
Chassis Information
	Manufacturer: Northwind Systems
	Type: Rack Mount Chassis
	Serial Number: NWC-0099

Handle 0x0800, DMI type 8, 9 bytes
Port Connector Information
	Internal Reference Designator: J1
	External Connector Type: RJ-45
	Port Type: Network Port
)report";

}  // namespace device
