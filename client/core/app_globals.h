// Module-wide state of the client, touched on the main thread only.
#pragma once

#include <QString>

// Login time the Status page last showed; shown again by the About page. Empty at launch.
inline QString loginTime;
// Set by Login and by the tab actions other than Status; never reset. Copied to the user
// default "TabBarClicked".
inline bool tabBarClicked = false;
