#pragma once
#include "platform/IDialog.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The number and text reads of the dialog's edits, with the rules the
// handlers were written against: a number is decimal, optionally signed,
// with blanks around it and nothing else; anything else, or a value out of
// the 32-bit range, is not a number. A failed read returns 0 and sets errno
// (EINVAL, or ERANGE for a value out of range) so the caller can print the
// reason.
int32_t GetDlgItemSigned(const IDialog* hWnd, int nId, bool* pbTranslated);
uint32_t GetDlgItemUnsigned(const IDialog* hWnd, int nId, bool* pbTranslated);

// Parses one text by the same rules; exposed for the callers that already
// hold the text.
bool ParseDlgInt(const std::string& strText, bool bSigned, int64_t* pnValue);

// Decimal text of a number as the edit shows it: an unsigned edit shows a
// negative value as its 32-bit unsigned form.
void SetDlgItemSigned(IDialog* hWnd, int nId, int32_t nValue);
void SetDlgItemUnsigned(IDialog* hWnd, int nId, uint32_t nValue);
// The same for the counters that outgrow 32 bits: signed 64-bit decimal.
void SetDlgItemSigned64(IDialog* hWnd, int nId, int64_t nValue);

// The text of a control, at most nMaxChars characters; a cut never splits a
// UTF-8 sequence.
std::string GetDlgItemTextCut(const IDialog* hWnd, int nId, size_t nMaxChars);
