// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/network_settings.h"

#include <QComboBox>

namespace helpers {

void proxyset(const QString &mode, RegistryStore &store)
{
    // The flag is a one-character text. The comparison is exact, so only "Enable" gives code 1.
    const QString flag = QChar(mode == proxyEnableMode ? u'\x01' : u'\0');
    // Quiet by design: the flag is best effort in both places, and no caller looks at the result.
    regputc(registryCurrentUser, userInternetSettingsKey, proxyFlagValue, flag, store);
    regputc(registryLocalMachine, machineInternetSettingsKey, proxyFlagValue, flag, store);
}

void dialfill(QComboBox *list, RegistryStore &store)
{
    // Items are removed from the last one down, which empties the list whatever its size.
    for (int i = list->count() - 1; i >= 0; --i)
        list->removeItem(i);
    const QString autodial =
        regget(registryCurrentUser, userInternetSettingsKey, autodialValue, store);
    QString name;
    std::int32_t index = 0;
    // Each name read is added, including the failure text that ends the listing; that last entry
    // is removed next. Example: profiles A and B give A, B, the failure text, then A, B, LAN, with
    // LAN selected.
    do {
        name = regkeyat(registryCurrentUser, dialProfilesKey, index, store);
        list->addItem(name);
        ++index;
    } while (name != registryErrorText);
    list->removeItem(list->count() - 1);
    list->addItem(localNetworkEntry);
    list->setCurrentIndex(list->count() - 1);
    if (autodial.isEmpty())
        return;
    const QString profile =
        regget(registryCurrentUser, remoteAccessKey, internetProfileValue, store);
    // The scan does not stop at a match, so the last equal entry is the one left selected.
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemText(i) == profile)
            list->setCurrentIndex(i);
    }
}

} // namespace helpers
