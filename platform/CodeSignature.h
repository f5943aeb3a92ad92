#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A signed program is its own bytes, then a DER CMS (PKCS#7) detached
// signature over exactly those bytes that carries the signer's certificate
// (and any intermediates), then a fixed trailer: the signature's length as an
// unsigned 64-bit little-endian number followed by CODE_SIGNATURE_MAGIC.
// The loader ignores bytes behind the ELF image, so a signed program still runs.
// scripts/sign writes this layout with the openssl command line.
constexpr char CODE_SIGNATURE_MAGIC[] = "PLINTA-SIGNATURE"; // 16 characters, no terminator on disk
constexpr uint64_t CODE_SIGNATURE_MAGIC_SIZE = sizeof(CODE_SIGNATURE_MAGIC) - 1;
constexpr uint64_t CODE_SIGNATURE_TRAILER_SIZE = 8 + CODE_SIGNATURE_MAGIC_SIZE;

struct CODE_SIGNATURE {
    uint64_t cbContent = 0;               // the signed program bytes: offset 0 up to here
    std::vector<unsigned char> signature; // the DER CMS structure
};

// Reads the appended signature of a file. False when the file carries none or
// its trailer does not describe a block inside the file; nothing beyond the
// file's size is read whatever the trailer claims.
bool ReadCodeSignature(const std::string& strPath, CODE_SIGNATURE* pSignature,
                       std::string* pstrError = nullptr);

// Cuts a file's appended signature off, leaving the program bytes. True when
// the file carries no signature afterwards (also when it had none).
bool StripCodeSignature(const std::string& strPath, std::string* pstrError = nullptr);

// The update's publisher check: true when strCandidate carries a signature that
// verifies over exactly the bytes before it, whose signer certificate chains to
// a trusted root for code signing (extended key usage codeSigning), and whose
// signer has the same subject and public key as the signer of strRunning (the
// running program, whose own signature must verify over its bytes too).
// strTrustStore: empty for the system trust store, else a CA file (PEM) or a
// folder of hashed certificates. pstrError receives why a check failed.
bool VerifySamePublisher(const std::string& strCandidate, const std::string& strRunning,
                         const std::string& strTrustStore, std::string* pstrError = nullptr);
