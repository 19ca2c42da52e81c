// URL text as the program shows it and keeps it: the password hidden in every line that
// names the list's URL, and the key the kept copy of the list is stored under. Promises: the
// text shown keeps everything but the password, which becomes "***", and hiding twice changes
// nothing more; a key names no password (it is never stored) and no fragment.
#include "fuzz/FuzzCheck.h"
#include "net/UrlText.h"
#include "upgrade/KeptList.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString url = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QString shown = UrlText::WithoutPassword(url);
    FUZZ_CHECK(UrlText::WithoutPassword(shown) == shown);
    if (shown != url) {
        // "scheme://user:" + "***" + "@host...": the parts around the password are kept.
        const int colon =
            shown.indexOf(QLatin1String(":***@"), shown.indexOf(QLatin1String("://")) + 3);
        FUZZ_CHECK(colon >= 0);
        const QString before = shown.left(colon + 1);
        const QString after = shown.mid(colon + 4);
        FUZZ_CHECK(url.startsWith(before) && url.endsWith(after));
        FUZZ_CHECK(url.size() >= before.size() + after.size());
    }

    const QString key = KeptList::Key(url);
    if (key.isEmpty())
        return 0;
    const QUrl kept(key, QUrl::TolerantMode);
    FUZZ_CHECK(kept.password().isEmpty());
    FUZZ_CHECK(!kept.hasFragment());
    return 0;
}
