/*
 * Exercises appending, reading, stripping and checking a signature block at the end of a program
 * file, laid out as content, signature bytes, then a trailer. Every fixture test starts from a
 * fresh temporary folder holding an unsigned copy of /bin/true and a second copy signed with
 * publisher A's key, which plays the running program. Tests make a candidate through Copy and
 * SignFile, or build its bytes by hand with WriteAll and Trailer, and then ask VerifySamePublisher
 * whether it matches the running one. ReadCodeSignature is checked separately, so a refusal can be
 * pinned on the trailer or on the signature behind it.
 */
#include "platform/CodeSignature.h"

#include "tests/fixtures/codesign/CodeSignPki.h"
#include "tests/fixtures/process/TestProcess.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& strPath) {
    // A missing file gives an empty string rather than an error, so a failed read shows up only as
    // a mismatch in the caller's comparison.
    std::ifstream in(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& strPath, const std::string& strData) {
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strData.data(), static_cast<std::streamsize>(strData.size()));
}

// Builds a trailer by hand so that tests can claim any length. The length comes first, as 8 bytes
// with the lowest first, and the magic ends the file: 300 (0x012c) becomes 2c 01 followed by six
// zero bytes.
std::string Trailer(uint64_t cbSignature) {
    std::string s;
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((cbSignature >> (8 * i)) & 0xff));
    return s + CODE_SIGNATURE_MAGIC;
}

// Changes one bit and keeps the file size, so the trailer still points at the same block. The
// offset must be below the file size, as nothing checks it here.
void FlipByte(const std::string& strPath, uint64_t nOffset) {
    std::string s = ReadAll(strPath);
    s[nOffset] = static_cast<char>(s[nOffset] ^ 0x01);
    WriteAll(strPath, s);
}

class CodeSignatureTest : public ::testing::Test {
protected:
    // The order matters: Copy reads m_strProgram, so that file must exist before the running copy
    // is made. Only the copy is signed; m_strProgram stays unsigned and serves as the clean source
    // for later copies.
    void SetUp() override {
        ASSERT_TRUE(Pki().bOk);
        // A real program, so a test can show that a signed one still runs.
        m_strProgram = m_dir.Path() + "/program";
        fs::copy_file("/bin/true", m_strProgram);
        m_strOriginal = ReadAll(m_strProgram);
        m_strRunning = Copy("running");
        ASSERT_TRUE(SignFile(m_strRunning, Pki().strKeyA, Pki().strCertA));
    }
    static const CODESIGN_PKI& Pki() { return CodeSignPki(); }
    // Overwriting lets a loop reuse one name and still begin each case with unsigned bytes, free
    // of the previous case's signature or damage.
    std::string Copy(const std::string& strName) {
        const std::string strPath = m_dir.Path() + "/" + strName;
        fs::copy_file(m_strProgram, strPath, fs::copy_options::overwrite_existing);
        return strPath;
    }

    TempDir m_dir;
    std::string m_strProgram;
    std::string m_strOriginal;
    std::string m_strRunning; // signed by publisher A
};

TEST_F(CodeSignatureTest, SignedProgramRunsAndSigningAgainReplacesTheSignature) {
    const std::string strPath = Copy("signed");
    ASSERT_TRUE(SignFile(strPath, Pki().strKeyA, Pki().strCertA));
    EXPECT_EQ(RunProgram({strPath}), 0);

    CODE_SIGNATURE first;
    std::string strError;
    ASSERT_TRUE(ReadCodeSignature(strPath, &first, &strError)) << strError;
    // The content length must equal the unsigned size, which shows that signing only appended to
    // the program.
    EXPECT_EQ(first.cbContent, m_strOriginal.size());
    EXPECT_EQ(fs::file_size(strPath),
              m_strOriginal.size() + first.signature.size() + CODE_SIGNATURE_TRAILER_SIZE);

    // Signing again must not stack blocks. If the second signature covered the first block as
    // well, cbContent would exceed the original size.
    ASSERT_TRUE(SignFile(strPath, Pki().strKeyB, Pki().strCertB));
    CODE_SIGNATURE second;
    ASSERT_TRUE(ReadCodeSignature(strPath, &second));
    EXPECT_EQ(second.cbContent, m_strOriginal.size());
    EXPECT_NE(second.signature, first.signature);
    EXPECT_EQ(fs::file_size(strPath),
              m_strOriginal.size() + second.signature.size() + CODE_SIGNATURE_TRAILER_SIZE);
    EXPECT_EQ(fs::status(strPath).permissions(), fs::status(m_strProgram).permissions());

    ASSERT_TRUE(StripCodeSignature(strPath, &strError)) << strError;
    EXPECT_EQ(ReadAll(strPath), m_strOriginal);
    EXPECT_FALSE(ReadCodeSignature(strPath, nullptr));
    // Stripping a file that carries no signature succeeds and changes nothing, while a missing
    // file is a failure.
    EXPECT_TRUE(StripCodeSignature(strPath));
    EXPECT_EQ(ReadAll(strPath), m_strOriginal);
    EXPECT_FALSE(StripCodeSignature(m_dir.Path() + "/missing"));
}

// Trailers that lie about the block: each is refused, none makes the parser
// read outside the file or allocate what the trailer claims.
TEST_F(CodeSignatureTest, DamagedTrailersAreRefused) {
    // These 13 bytes set the numbers for the cases: a claimed length of 14 is one too many. For
    // UINT64_MAX - 10, adding a 24-byte trailer in 64 bits wraps to 13, so a check that sums
    // before comparing would accept it.
    const std::string strBody = "program bytes";
    struct CASE {
        const char* pszName;
        std::string strData;
    } cases[] = {
        {"empty", ""},
        {"shorter than a trailer", "PLINTA-SIGNATURE"},
        {"seven length bytes", std::string(7, '\0') + CODE_SIGNATURE_MAGIC},
        {"zero length", strBody + Trailer(0)},
        {"one byte beyond the file", strBody + Trailer(strBody.size() + 1)},
        {"huge length", strBody + Trailer(UINT64_MAX)},
        {"length wraps the size", strBody + Trailer(UINT64_MAX - 10)},
        {"magic misspelt", strBody + "x" + Trailer(1).substr(0, 23) + "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strPath = m_dir.Path() + "/damaged";
        WriteAll(strPath, c.strData);
        std::string strError;
        EXPECT_FALSE(ReadCodeSignature(strPath, nullptr, &strError));
        EXPECT_FALSE(strError.empty());
        EXPECT_FALSE(VerifySamePublisher(strPath, m_strRunning, Pki().strCa));
        EXPECT_TRUE(StripCodeSignature(strPath));
        EXPECT_EQ(ReadAll(strPath), c.strData); // nothing cut that was not ours
    }

    // A signed file that lost its last byte in transfer has no trailer at all.
    const std::string strCut = Copy("cut");
    ASSERT_TRUE(SignFile(strCut, Pki().strKeyA, Pki().strCertA));
    fs::resize_file(strCut, fs::file_size(strCut) - 1);
    EXPECT_FALSE(ReadCodeSignature(strCut, nullptr));
    EXPECT_FALSE(VerifySamePublisher(strCut, m_strRunning, Pki().strCa));
}

// Each candidate differs from a good one in one respect; only the good ones pass.
TEST_F(CodeSignatureTest, OnlyTheSamePublisherPasses) {
    enum MUTATION { NONE, UNSIGNED, FLIP_CONTENT, FLIP_SIGNATURE };
    // strChain holds extra certificates to carry inside the signature, and strTrust is either a CA
    // file or a folder. An unsigned case leaves the key and certificates empty.
    struct CASE {
        const char* pszName;
        std::string strKey, strCert, strChain;
        MUTATION eMutation;
        std::string strTrust;
        bool bPass;
    };
    const auto& p = Pki();
    // The folder form of a store: hashed links, as the system folder has them.
    const std::string strStore = m_dir.Path() + "/store";
    fs::create_directories(strStore);
    fs::copy_file(p.strCa, strStore + "/ca.pem");
    ASSERT_EQ(RunProgram({"openssl", "rehash", strStore}), 0);
    // Together the rows show that neither half of an identity suffices: the same subject with
    // another key fails, and so does publisher A's key under an e-mail certificate or an untrusted
    // CA.
    const CASE cases[] = {
        {"same publisher", p.strKeyA, p.strCertA, "", NONE, p.strCa, true},
        {"same publisher through an intermediate", p.strKeyA, p.strCertAInter, p.strInter, NONE, p.strCa,
         true},
        {"trust store as a folder", p.strKeyA, p.strCertA, "", NONE, strStore, true},
        {"intermediate missing from the signature", p.strKeyA, p.strCertAInter, "", NONE, p.strCa, false},
        {"unsigned", "", "", "", UNSIGNED, p.strCa, false},
        {"another publisher of the same CA", p.strKeyB, p.strCertB, "", NONE, p.strCa, false},
        {"same subject, another key", p.strKeyA2, p.strCertA2, "", NONE, p.strCa, false},
        {"e-mail certificate of the same publisher", p.strKeyA, p.strCertAMail, "", NONE, p.strCa, false},
        {"same publisher from an untrusted CA", p.strKeyA, p.strCertARogue, "", NONE, p.strCa, false},
        {"flipped byte in the program", p.strKeyA, p.strCertA, "", FLIP_CONTENT, p.strCa, false},
        {"flipped byte in the signature", p.strKeyA, p.strCertA, "", FLIP_SIGNATURE, p.strCa, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string strCandidate = Copy("candidate");
        if (c.eMutation != UNSIGNED) {
            ASSERT_TRUE(SignFile(strCandidate, c.strKey, c.strCert, c.strChain));
        }
        if (c.eMutation == FLIP_CONTENT)
            FlipByte(strCandidate, m_strOriginal.size() / 2);
        // Aims at the last byte before the trailer. With 1000 content bytes, a 500-byte signature
        // and a 24-byte trailer, the file has 1524 bytes and the offset is 1499.
        if (c.eMutation == FLIP_SIGNATURE)
            FlipByte(strCandidate,
                     fs::file_size(strCandidate) - CODE_SIGNATURE_TRAILER_SIZE - 1); // the signature value
        std::string strError;
        const bool bPass = VerifySamePublisher(strCandidate, m_strRunning, c.strTrust, &strError);
        EXPECT_EQ(bPass, c.bPass) << strError;
        if (!bPass) {
            EXPECT_FALSE(strError.empty());
        }
    }
}

TEST_F(CodeSignatureTest, RunningProgramMustBeSignedItself) {
    const std::string strCandidate = Copy("candidate");
    ASSERT_TRUE(SignFile(strCandidate, Pki().strKeyA, Pki().strCertA));
    std::string strError;
    // This pass is the control: the same candidate is used below, so the later refusals come from
    // the trust store or the running program.
    ASSERT_TRUE(VerifySamePublisher(strCandidate, m_strRunning, Pki().strCa, &strError)) << strError;

    // The system store does not know the test CA: the default is not "trust anything".
    EXPECT_FALSE(VerifySamePublisher(strCandidate, m_strRunning, "", &strError));

    // Unsigned, altered or missing running program: no update is accepted.
    EXPECT_FALSE(VerifySamePublisher(strCandidate, m_strProgram, Pki().strCa, &strError));
    const std::string strAltered = Copy("altered");
    ASSERT_TRUE(SignFile(strAltered, Pki().strKeyA, Pki().strCertA));
    FlipByte(strAltered, 100);
    EXPECT_FALSE(VerifySamePublisher(strCandidate, strAltered, Pki().strCa, &strError));
    EXPECT_FALSE(VerifySamePublisher(strCandidate, m_dir.Path() + "/missing", Pki().strCa, &strError));

    // A running program signed through the intermediate is the same publisher.
    const std::string strRenewed = Copy("renewed");
    ASSERT_TRUE(SignFile(strRenewed, Pki().strKeyA, Pki().strCertAInter, Pki().strInter));
    EXPECT_TRUE(VerifySamePublisher(strCandidate, strRenewed, Pki().strCa, &strError)) << strError;
}

// Blocks behind a valid trailer that are not one detached, single-signer CMS
// signature over the program.
TEST_F(CodeSignatureTest, ForeignSignatureStructuresAreRefused) {
    const std::string strSigner = m_dir.Path() + "/sig.der";
    // Calls openssl directly to get structures for the refusal cases. The -binary option keeps the
    // program bytes from being converted as text before signing. Each call overwrites sig.der, so
    // it must be read before the next case.
    auto opensslSign = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv{"openssl",    "cms",      "-sign", "-binary", "-in",
                                      m_strProgram, "-outform", "DER",   "-out",    strSigner};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return RunProgram(argv) == 0;
    };
    const auto& p = Pki();
    struct CASE {
        const char* pszName;
        std::vector<std::string> args; // empty: garbage bytes instead of a signature
    } cases[] = {
        {"garbage", {}},
        {"content embedded", {"-nodetach", "-signer", p.strCertA, "-inkey", p.strKeyA}},
        {"two signers",
         {"-signer", p.strCertA, "-inkey", p.strKeyA, "-signer", p.strCertB, "-inkey", p.strKeyB}},
        {"no certificate carried", {"-nocerts", "-signer", p.strCertA, "-inkey", p.strKeyA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strSignature = "\x30\x82 not a signature";
        if (!c.args.empty()) {
            ASSERT_TRUE(opensslSign(c.args));
            strSignature = ReadAll(strSigner);
        }
        const std::string strCandidate = m_dir.Path() + "/candidate";
        WriteAll(strCandidate, m_strOriginal + strSignature + Trailer(strSignature.size()));
        CODE_SIGNATURE sig;
        // The trailer states the block's true size, so reading has to succeed even for garbage.
        // That leaves the refusal below to the signature check itself.
        ASSERT_TRUE(ReadCodeSignature(strCandidate, &sig));
        EXPECT_EQ(sig.cbContent, m_strOriginal.size());
        std::string strError;
        EXPECT_FALSE(VerifySamePublisher(strCandidate, m_strRunning, p.strCa, &strError));
        EXPECT_FALSE(strError.empty());
    }
}

} // namespace
