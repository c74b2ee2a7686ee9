// The package services' upgrade mark, which a failed upgrade takes back.
#pragma once

// Removes the upgrade mark of the package services on the one build that
// sets it.
void ResetServiceUpgradeReason();
