#pragma once
#include <string>

// The start-up policy read and update come before the settings are loaded;
// they trust what the settings will say once they are: the command line's
// --ca, else the settings file's "ca", else (no file yet) the template's
// that the file will be made from. The file is only read here: whatever is
// wrong with it is said once, by the loader.
std::string StartupCaFile(const std::string& strSettingsPath, const std::string& strTemplate,
                          const std::string& strCommandLineCa);

// The console line that names the CA file HTTPS trusts and, when it cannot
// be used, why and what it means; empty for "" (the system store).
std::string CaFileLine(const std::string& strCaFile);
