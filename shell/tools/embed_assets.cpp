// Build step: compresses every file of a folder with Brotli into one blob and
// writes the C++ table that finds them by key, plus the SHA-256 source
// expressions of the scripts for the page's content security policy.
//
//   embed_assets --symbol NAME --dir DIR --out OUTDIR [--hash-scripts] [--ext .png ...]
//
// Writes OUTDIR/NAME.bin, NAME_blob.S and NAME_index.cpp, each only when its
// bytes change. Compressed bytes of unchanged files are reused from the
// previous run (NAME.manifest), because quality-11 Brotli over the whole page
// takes a while.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        if (read_file(p) == bytes) return;
    }
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, p);
}

std::string sha256_raw(const std::string& data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hex(const std::string& raw) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string csp_hash(const std::string& script) {
    std::string raw = sha256_raw(script);
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

std::string brotli(const std::string& data) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string out(cap, '\0');
    std::size_t n = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(n);
    return out;
}

// The text of every <script> without a src attribute, byte for byte.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        std::size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = lower.substr(pos, tag_end - pos);
        std::size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close;
    }
    return out;
}

bool is_script(const fs::path& p) {
    auto e = p.extension().string();
    return e == ".js" || e == ".mjs";
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Item {
    std::string key;
    fs::path file;
    std::string raw_sha;  // hex
    std::string compressed;
    std::size_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string symbol;
    fs::path dir, out;
    bool hash_scripts = false;
    std::vector<std::string> only_ext;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--symbol" && i + 1 < argc) symbol = argv[++i];
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--hash-scripts") hash_scripts = true;
        else if (a == "--ext" && i + 1 < argc) only_ext.push_back(argv[++i]);
        else {
            std::cerr << "embed_assets: unknown argument " << a << "\n";
            return 2;
        }
    }
    if (symbol.empty() || dir.empty() || out.empty()) {
        std::cerr << "usage: embed_assets --symbol NAME --dir DIR --out OUTDIR [--hash-scripts]\n";
        return 2;
    }
    try {
        if (!fs::is_directory(dir)) {
            std::cerr << "embed_assets: " << dir << " is not a folder (build the page first)\n";
            return 1;
        }
        fs::create_directories(out);

        std::vector<Item> items;
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            if (!only_ext.empty() &&
                std::find(only_ext.begin(), only_ext.end(), e.path().extension().string()) == only_ext.end())
                continue;
            Item it;
            it.file = e.path();
            it.key = "/" + fs::relative(e.path(), dir).generic_string();
            items.push_back(std::move(it));
        }
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });

        // Previous run: raw sha -> compressed bytes.
        std::map<std::string, std::string> cache;
        fs::path manifest = out / (symbol + ".manifest"), blob_path = out / (symbol + ".bin");
        if (fs::exists(manifest) && fs::exists(blob_path)) {
            std::string old_blob = read_file(blob_path);
            std::istringstream m(read_file(manifest));
            std::string sha;
            std::size_t off, len;
            while (m >> sha >> off >> len)
                if (off + len <= old_blob.size()) cache[sha] = old_blob.substr(off, len);
        }

        std::vector<std::string> hashes;
        std::vector<std::string> raws(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            raws[i] = read_file(items[i].file);
            items[i].size = raws[i].size();
            items[i].raw_sha = hex(sha256_raw(raws[i]));
            if (hash_scripts) {
                if (is_script(items[i].file)) hashes.push_back(csp_hash(raws[i]));
                if (items[i].file.extension() == ".html")
                    for (auto& s : inline_scripts(raws[i])) hashes.push_back(csp_hash(s));
            }
        }

        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        std::exception_ptr failure;
        std::mutex fail_m;
        for (unsigned t = 0; t < n; ++t)
            pool.emplace_back([&] {
                for (std::size_t i; (i = next++) < items.size();) {
                    try {
                        auto hit = cache.find(items[i].raw_sha);
                        items[i].compressed = hit != cache.end() ? hit->second : brotli(raws[i]);
                    } catch (...) {
                        std::lock_guard lk(fail_m);
                        failure = std::current_exception();
                    }
                }
            });
        for (auto& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);

        std::string blob, man;
        std::ostringstream table;
        table << "// Generated by embed_assets from " << dir.generic_string() << "; do not edit.\n"
              << "#include \"config/asset_table.hpp\"\n\n"
              << "extern \"C\" const unsigned char " << symbol << "_blob[];\n\n"
              << "namespace nw {\nnamespace {\n"
              << "const AssetEntry kEntries[] = {\n";
        for (auto& it : items) {
            std::size_t off = blob.size();
            blob += it.compressed;
            man += it.raw_sha + " " + std::to_string(off) + " " + std::to_string(it.compressed.size()) + "\n";
            table << "    {" << c_string(it.key) << ", " << off << "u, " << it.compressed.size() << "u, " << it.size
                  << "u},\n";
        }
        if (items.empty()) table << "    {\"\", 0u, 0u, 0u},\n";
        table << "};\n"
              << "const std::string_view kHashes[] = {\n";
        for (auto& h : hashes) table << "    " << c_string(h) << ",\n";
        if (hashes.empty()) table << "    \"\",\n";
        table << "};\n}  // namespace\n\n"
              << "const AssetTable& embedded_" << symbol.substr(symbol.find('_') + 1) << "() {\n"
              << "    static const AssetTable table{std::span<const AssetEntry>(kEntries, " << items.size() << "), "
              << symbol << "_blob, std::span<const std::string_view>(kHashes, " << hashes.size() << ")};\n"
              << "    return table;\n}\n\n}  // namespace nw\n";

        std::string bin_abs = fs::absolute(blob_path).string();
        std::ostringstream s;
        s << "    .section .rodata\n    .global " << symbol << "_blob\n    .balign 16\n"
          << symbol << "_blob:\n    .incbin \"" << bin_abs << "\"\n    .byte 0\n"
          << "    .section .note.GNU-stack,\"\",@progbits\n";

        write_if_changed(blob_path, blob);
        write_if_changed(manifest, man);
        write_if_changed(out / (symbol + "_blob.S"), s.str());
        write_if_changed(out / (symbol + "_index.cpp"), table.str());
        std::size_t raw_total = 0;
        for (auto& it : items) raw_total += it.size;
        std::cout << "embed_assets: " << symbol << ": " << items.size() << " files, " << raw_total << " bytes, "
                  << blob.size() << " compressed, " << hashes.size() << " script hashes\n";
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
