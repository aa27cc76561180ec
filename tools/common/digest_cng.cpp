// Digests through Windows CNG (bcrypt.dll), which every Windows has: the
// tool ships no crypto library of its own.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "digest.h"

namespace zavtools {
namespace {

LPCWSTR algorithm_of(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return BCRYPT_MD5_ALGORITHM;
        case DigestKind::Sha1: return BCRYPT_SHA1_ALGORITHM;
        case DigestKind::Sha256: return BCRYPT_SHA256_ALGORITHM;
        case DigestKind::Sha512: return BCRYPT_SHA512_ALGORITHM;
    }
    return nullptr;
}

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors are
// negative.
bool ok(NTSTATUS s) { return s >= 0; }

class CngDigest final : public Digest {
public:
    explicit CngDigest(DigestKind kind) {
        DWORD got = 0;
        // The order matters, since the length query and the hash both need the open provider, and
        // || stops at the first failure. Null and 0 for the hash object leave CNG to allocate that
        // memory itself.
        if (!ok(BCryptOpenAlgorithmProvider(&m_alg, algorithm_of(kind), nullptr, 0)) ||
            !ok(BCryptGetProperty(m_alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&m_length), sizeof m_length,
                                  &got, 0)) ||
            !ok(BCryptCreateHash(m_alg, &m_hash, nullptr, 0, nullptr, 0, 0))) {
            // A constructor that throws gets no destructor call, so whatever was already opened
            // must be closed here.
            release();
            throw std::runtime_error(std::string("CNG cannot compute ") + digest_name(kind));
        }
    }
    ~CngDigest() override { release(); }
    CngDigest(const CngDigest&) = delete;
    CngDigest& operator=(const CngDigest&) = delete;

    void update(const void* data, size_t len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        while (len > 0) {
            // CNG takes a 32-bit ULONG length while size_t is 64 bits on Win64, so input goes in
            // pieces of at most 1 GiB: 2.5 GiB becomes 1, 1 and 0.5. Zero length makes no call.
            const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
            if (!ok(BCryptHashData(m_hash, const_cast<PUCHAR>(p), n, 0)))
                throw std::runtime_error("BCryptHashData failed");
            p += n;
            len -= n;
        }
    }
    std::string finish() override {
        // m_length is the size CNG reported in the constructor, such as 32 bytes for SHA-256,
        // which gives 64 hex digits.
        std::vector<uint8_t> out(m_length);
        if (!ok(BCryptFinishHash(m_hash, out.data(), m_length, 0))) throw std::runtime_error("BCryptFinishHash failed");
        return to_hex(out.data(), out.size());
    }

private:
    // The hash goes before the provider it was created from. Nulling both handles makes a repeated
    // call harmless.
    void release() {
        if (m_hash) BCryptDestroyHash(m_hash);
        if (m_alg) BCryptCloseAlgorithmProvider(m_alg, 0);
        m_hash = nullptr;
        m_alg = nullptr;
    }
    BCRYPT_ALG_HANDLE m_alg = nullptr;
    BCRYPT_HASH_HANDLE m_hash = nullptr;
    DWORD m_length = 0;
};

}  // namespace

std::unique_ptr<Digest> Digest::create(DigestKind kind) { return std::make_unique<CngDigest>(kind); }

std::string crypto_library_text() {
    // bcrypt.dll's own file version: the CNG that computed the digests.
    std::string text = "Windows CNG (bcrypt.dll)";
    char path[MAX_PATH];
    // This takes no reference on the module, so there is nothing to free.
    HMODULE module = GetModuleHandleA("bcrypt.dll");
    if (!module || !GetModuleFileNameA(module, path, sizeof path)) return text;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return text;
    std::vector<char> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // fixed points into info's buffer, so info must outlive its use.
    if (!GetFileVersionInfoA(path, 0, size, info.data()) ||
        !VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) || !fixed)
        return text;
    // Each DWORD packs two 16-bit parts, high word first: 0x000A0000 and 0x4A610001 give
    // 10.0.19041.1.
    return text + " " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS));
}

}  // namespace zavtools
