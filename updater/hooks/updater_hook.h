// The version-gated pre- and post-upgrade hooks.
#pragma once

// Runs the pre hooks (pre = 1) or the post hooks (pre = 0). Its result.
int UPDTRunHooks(int pre);
