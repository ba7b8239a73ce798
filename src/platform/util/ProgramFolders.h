// The program's own folders: where settings and the drive-letter record live.
#pragma once

#include <string>

// $QUORVANE_CONFIG_DIR, else $XDG_CONFIG_HOME/quorvane (an absolute one only), else
// ~/.config/quorvane; "" when there is no home to put it in. Looked up on every call, as
// the environment may change.
std::string ConfigDir();

// Where a running wipe keeps its crash journal: $QUORVANE_STATE_DIR, else
// $QUORVANE_CONFIG_DIR/state, else /var/lib/quorvane for root, else $XDG_STATE_HOME/quorvane
// (an absolute one), else ~/.local/state/quorvane; "" when there is nowhere to put it.
std::string StateDir();
