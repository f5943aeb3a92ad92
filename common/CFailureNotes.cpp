/*
 * Counts failures by kind and returns a copy of all notes, taken under one lock.
 */
#include "common/CFailureNotes.h"

void CFailureNotes::Note(KIND kind, const std::string& strWhy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    NOTE& note = m_notes[kind];
    ++note.nCount;
    note.strLast = strWhy;
}

CFailureNotes::NOTES CFailureNotes::Read() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notes;
}
