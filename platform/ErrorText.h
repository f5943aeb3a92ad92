#pragma once
#include <string>

// The system's message for an errno value, trailing white space removed.
std::string ErrorText(int nError);
