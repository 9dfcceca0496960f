#pragma once
// A minisign key pair made for the test, and signatures in minisign's format
// made with it, so no signing key ever lives in the tree.
#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace nw::test {

inline std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key pair made for the test, and signatures in minisign's format made with it.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id;

    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        id.resize(8);
        randombytes_buf(id.data(), id.size());
    }

    // What the build settings hold: Base64 of the whole public key file.
    std::string configured() const {
        std::string line = b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
        char hex[17];
        sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(id.data()), id.size());
        return b64("untrusted comment: minisign public key " + std::string(hex) + "\n" + line + "\n");
    }

    std::string sign_bytes(std::string_view msg) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }

    std::string sign(std::string_view file, std::string_view trusted, bool prehashed = true) const {
        std::string sig;
        if (prehashed) {
            unsigned char h[crypto_generichash_BYTES_MAX];
            crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
            sig = sign_bytes(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
        } else {
            sig = sign_bytes(file);
        }
        std::string global = sign_bytes(sig + std::string(trusted));
        return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + std::string(trusted) + "\n" + b64(global) + "\n";
    }
};

}  // namespace nw::test
