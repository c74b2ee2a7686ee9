// Platform facts from the system configuration file.
#pragma once

inline constexpr const char* KLIB_CONF_DEFAULTS = "/etc.defaults/kestinfo.conf";
inline constexpr const char* KLIB_CONF_LIVE = "/etc/kestinfo.conf";

// 1 when `key` of the factory configuration is "yes" (any case).
int KLIBCConfKeyIsYes(const char* key);
int KLIBCConfIsUsbStation();
int KLIBCConfSupportRaid();
int KLIBCConfIsAliKos();
int KLIBCConfSupportDualHead();
int KLIBCConfSystemDRRunning();
