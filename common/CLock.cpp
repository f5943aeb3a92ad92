#include "common/CLock.h"

CLock::CLock(const char* pszName) : m_strName(pszName ? pszName : "") {}

CLock::~CLock() = default;
