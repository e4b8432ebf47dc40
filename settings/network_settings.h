// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "settings/registry_helpers.h"

#include <QString>

class QComboBox;

namespace helpers {

// Network settings kept in the registry: the Internet proxy flag, and the dial-up connection
// profiles, one subkey each.

// The mode that switches the proxy on; any other text, "enable" included, switches it off.
inline const QString proxyEnableMode = QStringLiteral("Enable");

// The proxy flag's two places, written in this order.
inline const QString userInternetSettingsKey =
    QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
inline const QString machineInternetSettingsKey =
    QStringLiteral("Config\\0001\\Software\\Microsoft\\windows\\CurrentVersion\\Internet Settings");
inline const QString proxyFlagValue = QStringLiteral("ProxyEnable");

// Where dialfill looks.
inline const QString autodialValue = QStringLiteral("enableautodial");
inline const QString dialProfilesKey = QStringLiteral("RemoteAccess\\Profile");
inline const QString remoteAccessKey = QStringLiteral("RemoteAccess");
inline const QString internetProfileValue = QStringLiteral("internetprofile");

// The entry dialfill always adds after the profiles.
inline const QString localNetworkEntry = QStringLiteral("LAN");

// Writes the proxy flag with regputc, to the current user's and then the local machine's key: the
// character of code 1 when mode is exactly proxyEnableMode, else that of code 0. Failures are not
// reported.
void proxyset(const QString &mode, RegistryStore &store = defaultRegistryStore());

// Refills list with the dial-up profiles' names in listing order, then localNetworkEntry, and
// selects localNetworkEntry. Unless the user's "enableautodial" value reads as the empty text, it
// then selects the last entry equal to the "internetprofile" value, if any. A profile named "err"
// ends the listing, since the reader's failure text marks the end.
void dialfill(QComboBox *list, RegistryStore &store = defaultRegistryStore());

} // namespace helpers
