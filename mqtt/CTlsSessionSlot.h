#pragma once
#include <openssl/ssl.h>

#include <mutex>
#include <string>

// One agent's TLS session, kept between its connections and offered at the
// next, as a real agent resumes after an outage or at the end of its
// connection time. Each agent has its own (a fleet does not share them).
//
// A session belongs to the broker address, the CA file and the context (one
// per CA content) it was made with: a connect to another address or with
// other trust anchors drops it. A resumption that fails drops it as well, and
// the full handshake that follows brings the next one; so does a fault of the
// TLS protocol on a connection. A connection that merely went away (reset,
// closed without close_notify) leaves the session resumable, as TLS since 1.1
// allows: the slot keeps its own copy, since OpenSSL marks the connection's
// session not resumable at an unexpected end.
//
// Threads: the agent's worker offers it when it starts a connect; the loop
// that drives the connection keeps the sessions the broker sends (the
// contexts' new-session callback, during the handshake for TLS 1.2 and on a
// later read for TLS 1.3 tickets) and drops a failed one.
class CTlsSessionSlot {
public:
    CTlsSessionSlot() = default;
    ~CTlsSessionSlot();
    CTlsSessionSlot(const CTlsSessionSlot&) = delete;
    CTlsSessionSlot& operator=(const CTlsSessionSlot&) = delete;

    // The index of a connection's (SSL_set_ex_data) CTlsSessionSlot*.
    static int SlotIndex();
    // The contexts' new-session callback (SSL_CTX_sess_set_new_cb): a
    // connection with a slot keeps a copy of the session there; OpenSSL
    // keeps its own reference either way.
    static int OnNewSession(SSL* pSsl, SSL_SESSION* pSession);

    // Before the handshake: ties the connection to this slot, and offers the
    // session kept for the same address, CA file and context. Returns the
    // session offered (null: none; the connection has a copy of it), to be
    // named to Failed.
    SSL_SESSION* Offer(SSL* pSsl, const std::string& strAddress, const std::string& strCaFile);
    // The handshake with pOffered did not resume, or did not finish: that
    // session goes, unless a newer one has replaced it already.
    void Failed(const SSL_SESSION* pOffered);
    // The session kept goes (a TLS fault on a connection that used it).
    void Drop();
    // A session is kept (for tests).
    bool Holds() const;

private:
    void Keep(SSL_CTX* pCtx, SSL_SESSION* pSession);
    // Under m_mutex.
    void DropLocked();

    mutable std::mutex m_mutex;
    // The key of the connection in the making: the next session is kept under it.
    std::string m_strAddress;
    std::string m_strCaFile;
    // A reference of the slot's own, so that a context let go of by the
    // contexts cannot be mistaken for a new one at the same address.
    SSL_CTX* m_pCtx = nullptr;
    SSL_SESSION* m_pSession = nullptr;
};
