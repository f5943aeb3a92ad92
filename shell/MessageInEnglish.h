#pragma once
#include <string>

// The English of a message-line text that is not English (the dialog's own
// Korean texts, and those of the test modules that ship with the tester),
// for the console line that copies the message line; empty for a text that
// is English already or unknown.
std::string MessageInEnglish(const std::string& strText);
