#pragma once

class CAgentFactory;

// Once a second: the owner's iterations per second and in total, on the
// console and in the dialog's edits 1024 and 1025.
unsigned MonitorThread(CAgentFactory* pFactory);
