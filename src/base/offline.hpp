// Whether this run may reach the network. A run is offline when FELK_OFFLINE is "1" in its
// environment or a command asked for it (fetch --offline).
#pragma once

bool felk_offline();
void felk_set_offline();
