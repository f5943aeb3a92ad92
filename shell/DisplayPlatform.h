#pragma once

// Before the application object: when neither Qt's -platform option nor
// QT_QPA_PLATFORM chooses a platform, the display found in the environment
// is tried and offscreen follows as fallback, so a machine without display
// runs the tester headless instead of aborting. Also turns Qt's fatal
// start-up failures into a console line and exit code 2.
// Returns true when the caller chose the platform.
bool PrepareDisplayPlatform(int argc, char** argv);

// After the application object: the one console line that says the dialog
// runs unseen because no display could be reached.
void ReportHeadless(bool bPlatformChosen);

// Exit code when the dialog cannot be created.
constexpr int kExitNoDialog = 2;
