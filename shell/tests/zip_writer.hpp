#pragma once
// Builds ZIP archives byte by byte for the unpacking tests, so that a test can
// say exactly what an archive claims: names of any bytes, Unix modes (links,
// devices), and declared sizes that lie. Large runs of zeros are deflated a
// piece at a time, so a bomb costs the test no memory.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nw::test {

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint32_t mode = 0;                 // Unix mode; 0: 0100644 (0040755 for a name ending in "/")
    std::uint64_t zeros = 0;                // when set, the data is this many zero bytes, deflated
    std::optional<std::uint32_t> declared;  // the uncompressed size written in the headers
    bool utf8 = true;                       // the name is flagged as UTF-8
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string out, central;
    for (const ZipEntry& e : entries) {
        std::string payload;
        std::uint32_t crc = crc32(0, nullptr, 0);
        std::uint64_t size = e.data.size();
        int method = 0;
        if (e.zeros) {
            method = 8;
            size = e.zeros;
            z_stream z{};
            deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
            const std::string chunk(1 << 20, '\0');
            std::string buf(1 << 16, '\0');
            for (std::uint64_t left = e.zeros; left > 0 || z.avail_in > 0;) {
                const auto n = static_cast<uInt>(std::min<std::uint64_t>(left, chunk.size()));
                crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), n);
                left -= n;
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
                z.avail_in = n;
                const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
                int rc;
                do {
                    z.next_out = reinterpret_cast<Bytef*>(buf.data());
                    z.avail_out = static_cast<uInt>(buf.size());
                    rc = deflate(&z, flush);
                    payload.append(buf.data(), buf.size() - z.avail_out);
                } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
                if (left == 0) break;
            }
            deflateEnd(&z);
        } else {
            payload = e.data;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
        }
        const std::uint64_t declared = e.declared ? *e.declared : size;
        const std::uint32_t mode =
            e.mode ? e.mode : (!e.name.empty() && e.name.back() == '/' ? 0040755u : 0100644u);
        const std::uint64_t offset = out.size();
        auto common = [&](std::string& s) {
            put_le(s, 20, 2);          // version needed
            put_le(s, e.utf8 ? 0x0800 : 0, 2);
            put_le(s, method, 2);
            put_le(s, 0, 2);           // time
            put_le(s, 0x21, 2);        // date: 1980-01-01
            put_le(s, crc, 4);
            put_le(s, payload.size(), 4);
            put_le(s, declared, 4);
            put_le(s, e.name.size(), 2);
            put_le(s, 0, 2);           // extra
        };
        put_le(out, 0x04034b50, 4);
        common(out);
        out += e.name;
        out += payload;
        put_le(central, 0x02014b50, 4);
        put_le(central, 0x0314, 2);    // made by: Unix
        common(central);
        put_le(central, 0, 2);         // comment
        put_le(central, 0, 2);         // disk
        put_le(central, 0, 2);         // internal attributes
        put_le(central, static_cast<std::uint64_t>(mode) << 16, 4);
        put_le(central, offset, 4);
        central += e.name;
    }
    const std::uint64_t cd_offset = out.size();
    out += central;
    put_le(out, 0x06054b50, 4);
    put_le(out, 0, 4);
    put_le(out, entries.size(), 2);
    put_le(out, entries.size(), 2);
    put_le(out, central.size(), 4);
    put_le(out, cd_offset, 4);
    put_le(out, 0, 2);
    return out;
}

}  // namespace nw::test
