#pragma once

// A minisign signing key made at test time with libsodium: the public key file, and signature
// files in the prehashed ("ED") form the release tooling writes. Header-only, so the end-to-end
// tests can sign the packages they serve too.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sodium.h>

namespace vantorix::testing {

class MinisignSigner {
public:
    MinisignSigner()
    {
        if (sodium_init() < 0)
            throw std::runtime_error("sodium_init failed");
        crypto_sign_keypair(m_public.data(), m_secret.data());
        randombytes_buf(m_key_id.data(), m_key_id.size());
    }

    static std::string base64(std::string_view bytes)
    {
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
            sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.size() - 1);
        return out;
    }

    // The public key file, as minisign writes it.
    std::string public_key_file() const
    {
        std::string key_line = "Ed" + bytes(m_key_id) + bytes(m_public);
        return "untrusted comment: minisign public key test\n" + base64(key_line) + "\n";
    }
    // Base64 of that file: the form the program is configured with.
    std::string public_key_base64() const { return base64(public_key_file()); }

    // The signature file of content with this trusted comment.
    std::string signature_file(std::string_view content, std::string_view trusted_comment) const
    {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> hash {};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(content.data()), content.size(), nullptr, 0);
        std::array<unsigned char, crypto_sign_BYTES> signature {};
        crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), m_secret.data());
        std::string global_message = bytes(signature) + std::string(trusted_comment);
        std::array<unsigned char, crypto_sign_BYTES> global {};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
            m_secret.data());
        return "untrusted comment: signature from test key\n" + base64("ED" + bytes(m_key_id) + bytes(signature)) + "\ntrusted comment: "
            + std::string(trusted_comment) + "\n" + base64(bytes(global)) + "\n";
    }
    // Base64 of the signature file: the manifest's "signature" value.
    std::string signature_base64(std::string_view content, std::string_view trusted_comment) const
    {
        return base64(signature_file(content, trusted_comment));
    }

private:
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& data)
    {
        return std::string(reinterpret_cast<const char*>(data.data()), N);
    }

    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> m_public {};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> m_secret {};
    std::array<unsigned char, 8> m_key_id {};
};

} // namespace vantorix::testing
