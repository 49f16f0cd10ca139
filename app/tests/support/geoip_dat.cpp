/*
 * Encodes a small geo-IP list by hand in protocol-buffer wire format and writes it to disk. A
 * nested message is preceded by its length, so the bytes are built from the inside out: ranges
 * first, then the entry that holds them, then the list around it. The helpers append to the string
 * they are given, so the order of calls is the order of fields.
 */
#include "geoip_dat.h"

#include <cstdint>
#include <fstream>
#include <initializer_list>

namespace orvu::test {
namespace {

// Protocol-buffer wire format, just the two kinds of field the list needs.
void varint(std::string& out, uint64_t v) {
  // Seven bits go into each byte, lowest first, and the top bit says that more follow: the prefix
  // 128 becomes 0x80 0x01.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void lengthDelimited(std::string& out, int field, const std::string& bytes) {
  // Wire type 2 sits in the low three bits, so field 1 gives the tag 0x0A and field 2 gives 0x12.
  varint(out, (static_cast<uint64_t>(field) << 3) | 2);
  varint(out, bytes.size());
  out += bytes;
}

void varintField(std::string& out, int field, uint64_t v) {
  varint(out, static_cast<uint64_t>(field) << 3);
  varint(out, v);
}

// CIDR { bytes ip = 1; uint32 prefix = 2; }
std::string cidr(std::initializer_list<int> ip, int prefix) {
  std::string address;
  for (int b : ip) address.push_back(static_cast<char>(b));
  std::string out;
  lengthDelimited(out, 1, address);
  varintField(out, 2, static_cast<uint64_t>(prefix));
  return out;
}

}  // namespace

std::string privateGeoipDat() {
  // GeoIP { string country_code = 1; repeated CIDR cidr = 2; }
  std::string entry;
  lengthDelimited(entry, 1, "PRIVATE");
  const std::string ranges[] = {
      cidr({0, 0, 0, 0}, 8),
      cidr({10, 0, 0, 0}, 8),
      cidr({100, 64, 0, 0}, 10),
      cidr({127, 0, 0, 0}, 8),
      cidr({169, 254, 0, 0}, 16),
      cidr({172, 16, 0, 0}, 12),
      cidr({192, 0, 0, 0}, 24),
      cidr({192, 0, 2, 0}, 24),
      cidr({192, 88, 99, 0}, 24),
      cidr({192, 168, 0, 0}, 16),
      cidr({198, 18, 0, 0}, 15),
      cidr({198, 51, 100, 0}, 24),
      cidr({203, 0, 113, 0}, 24),
      cidr({224, 0, 0, 0}, 4),
      cidr({240, 0, 0, 0}, 4),
      cidr({255, 255, 255, 255}, 32),
      cidr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 128),       // ::
      cidr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),       // ::1
      cidr({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7),      // fc00::/7
      cidr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10),  // fe80::/10
      cidr({0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8),      // ff00::/8
  };
  for (const std::string& r : ranges) lengthDelimited(entry, 2, r);

  // GeoIPList { repeated GeoIP entry = 1; }
  std::string list;
  lengthDelimited(list, 1, entry);
  return list;
}

bool writePrivateGeoipDat(const std::string& dir) {
  std::ofstream out(dir + "/geoip.dat", std::ios::binary | std::ios::trunc);
  out << privateGeoipDat();
  // Flushing first lets a write that fails late still turn the result false.
  return static_cast<bool>(out.flush());
}

}  // namespace orvu::test
