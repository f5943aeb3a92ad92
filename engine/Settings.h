#pragma once
#include "platform/TicketProtection.h"

#include <cstdint>
#include <map>
#include <string>

#include <json/json.h>

// The settings document and the two message templates. Used on the GUI
// thread only (the main thread before the message loop, then the handlers).
extern Json::Value g_config;
extern Json::Value g_globalTemplate;
extern Json::Value g_systemTemplate;

// Defaults of the settings keys that have one.
constexpr int kDefaultNode = 100;
constexpr int kDefaultThread = 4;
constexpr int kDefaultTimeout = 60;
constexpr const char* kDefaultName = "VAGENT";
constexpr const char* kDefaultDomain = "VGROUP";
// Worker threads a start runs at most: more only contend for the agents'
// locks, and thousands take every task a container allows.
constexpr unsigned kMaxThread = 256;

// The largest settings file (and settings template) that is read: about
// 100,000 agents' identities at some 320 bytes each. Larger ones are refused
// unread, since the parsed document takes several times the text (up to
// fifty times for one made of tiny values).
constexpr uint64_t kSettingsFileMaxBytes = 32ull << 20;
// "32 MiB", for the console lines.
std::string SettingsFileMaxText();

enum class SETTINGS_LOAD {
    LOADED,   // read as it was
    MISSING,  // no file (or an empty one): every key takes its default
    REPAIRED, // unreadable parts replaced by defaults; the original is kept beside it
    BLOCKED,  // unreadable and no copy could be kept: the file must not be overwritten
};

// The stored text of each protected ticket that could not be opened (no
// key, another user's key), by its "Node" index: it goes back into the file
// as it was, until the agent has a ticket of its own again.
using UNOPENED_TICKETS = std::map<Json::ArrayIndex, std::string>;

// Reads the settings file into out (an object, possibly empty). A file
// larger than kSettingsFileMaxBytes is not read and is never overwritten
// (BLOCKED, said on the console). A file that
// is not valid JSON, or has members of other types than the keys need, is
// kept beside it under a new name (said on the console) before anything of
// it is dropped; what can be read is kept. Protected tickets are opened;
// one that cannot be opened reads as empty, is said once on the console and
// is kept in *pUnopened.
SETTINGS_LOAD LoadSettingsFile(const std::string& strPath, const CTicketProtection& protection,
                               Json::Value& out, UNOPENED_TICKETS* pUnopened = nullptr);

// Writes the document with every ticket in its protected form, replacing
// the file atomically. A ticket that cannot be protected is written empty,
// never in clear. An entry whose ticket is empty and that has an unopened
// stored ticket gets that stored text back, as does one whose new ticket
// cannot be protected; an entry whose new ticket was protected leaves
// *pUnopened. False when the write failed (errno tells why).
bool SaveSettingsFile(const std::string& strPath, const Json::Value& doc, const CTicketProtection& protection,
                      UNOPENED_TICKETS* pUnopened = nullptr);

// The metrics endpoint's "host:port" of the settings; empty (off) when
// "metrics" is absent, null, empty or not a string.
std::string MetricsAddress(const Json::Value& doc);

// The CA file (PEM) that the HTTPS of REST API, policy and update trust
// instead of the system store: "ca"; empty (the system store) when absent,
// null, empty or not a string.
std::string CaFileSetting(const Json::Value& doc);

// Replaces every member of doc whose JSON type the settings do not allow
// with its default (a "Node" entry member with null); returns the names of
// what was replaced, empty when the document was sound.
std::string RepairSettings(Json::Value& doc);
