#include "mqtt/CTlsSessionSlot.h"

CTlsSessionSlot::~CTlsSessionSlot() {
    DropLocked();
    if (m_pCtx)
        SSL_CTX_free(m_pCtx);
}

int CTlsSessionSlot::SlotIndex() {
    static const int s_nIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_nIndex;
}

int CTlsSessionSlot::OnNewSession(SSL* pSsl, SSL_SESSION* pSession) {
    auto* pSlot = static_cast<CTlsSessionSlot*>(SSL_get_ex_data(pSsl, SlotIndex()));
    if (!pSlot)
        return 0;
    pSlot->Keep(SSL_get_SSL_CTX(pSsl), SSL_SESSION_dup(pSession));
    return 0;
}

SSL_SESSION* CTlsSessionSlot::Offer(SSL* pSsl, const std::string& strAddress, const std::string& strCaFile) {
    SSL_CTX* pCtx = SSL_get_SSL_CTX(pSsl);
    SSL_set_ex_data(pSsl, SlotIndex(), this);
    // The contexts ask for no ticket; a connection that resumes does.
    SSL_clear_options(pSsl, SSL_OP_NO_TICKET);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pCtx != m_pCtx || strAddress != m_strAddress || strCaFile != m_strCaFile) {
        DropLocked();
        if (m_pCtx)
            SSL_CTX_free(m_pCtx);
        SSL_CTX_up_ref(pCtx);
        m_pCtx = pCtx;
        m_strAddress = strAddress;
        m_strCaFile = strCaFile;
    }
    if (!m_pSession)
        return nullptr;
    // The connection gets a copy: what OpenSSL marks on it at its end stays there.
    SSL_SESSION* pCopy = SSL_SESSION_is_resumable(m_pSession) == 1 ? SSL_SESSION_dup(m_pSession) : nullptr;
    const bool bSet = pCopy && SSL_set_session(pSsl, pCopy) == 1;
    if (pCopy)
        SSL_SESSION_free(pCopy);
    if (!bSet) {
        DropLocked();
        return nullptr;
    }
    return m_pSession;
}

void CTlsSessionSlot::Drop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropLocked();
}

void CTlsSessionSlot::Failed(const SSL_SESSION* pOffered) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (pOffered && pOffered == m_pSession)
        DropLocked();
}

bool CTlsSessionSlot::Holds() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pSession != nullptr;
}

void CTlsSessionSlot::Keep(SSL_CTX* pCtx, SSL_SESSION* pSession) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pSession)
        return;
    // A connection started before the key moved on keeps nothing.
    if (pCtx != m_pCtx) {
        SSL_SESSION_free(pSession);
        return;
    }
    DropLocked();
    m_pSession = pSession;
}

void CTlsSessionSlot::DropLocked() {
    if (m_pSession)
        SSL_SESSION_free(m_pSession);
    m_pSession = nullptr;
}
