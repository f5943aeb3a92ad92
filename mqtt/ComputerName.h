#pragma once
#include <string>

// The host's name as the status documents and the will carry it ("name"):
// at most 99 characters, never a split UTF-8 sequence; empty when the system
// has none.
std::string ComputerName();
