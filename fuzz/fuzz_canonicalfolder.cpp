// A release folder as the publisher spells it on the command line, made the one text the
// writers work from. The first byte says whether the rest is UTF-8 or UTF-16 (with lone
// surrogates). Promises: the form is its own form; it is never empty and holds no "." part
// (it is "." alone for the current folder); no "//" but a leading share on Windows; no
// trailing "/" but at the root; no "\"; ".." only at the front of a relative form, never in an
// absolute one.
#include "fuzz/FuzzCheck.h"
#include "tools/ReleaseTools.h"

#include <QStringList>

namespace {

// What comes before the parts: "/", and on Windows a drive ("C:", "C:/") or a share's host.
QString RootOf(const QString &canonical)
{
#ifdef Q_OS_WIN
    if (canonical.startsWith(QLatin1String("//"))) {
        const int hostEnd = canonical.indexOf(QLatin1Char('/'), 2);
        FUZZ_CHECK(canonical.size() > 2 && canonical.at(2) != QLatin1Char('/'));
        return hostEnd < 0 ? canonical : canonical.left(hostEnd + 1);
    }
    if (canonical.size() >= 2 && canonical.at(1) == QLatin1Char(':') && canonical.at(0).isLetter())
        return canonical.left(canonical.size() > 2 && canonical.at(2) == QLatin1Char('/') ? 3 : 2);
#endif
    return canonical.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // Copied, so that the UTF-16 units lie where a char16_t may.
    const QByteArray text(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const QString folder =
        data[0] & 1 ? QString::fromUtf16(reinterpret_cast<const char16_t *>(text.constData()),
                                         text.size() / 2)
                    : QString::fromUtf8(text);
    const QString canonical = ReleaseTools::CanonicalFolder(folder);
    const QChar slash = QLatin1Char('/');

    FUZZ_CHECK(ReleaseTools::CanonicalFolder(canonical) == canonical);
    FUZZ_CHECK(!canonical.isEmpty());
    FUZZ_CHECK(!canonical.contains(QLatin1Char('\\')));

    const QString root = RootOf(canonical);
    const QString rest = canonical.mid(root.size());
    FUZZ_CHECK(!rest.contains(QLatin1String("//")) && !rest.startsWith(slash));
    FUZZ_CHECK(!rest.endsWith(slash));
    if (rest.isEmpty())
        return 0;
    const bool absolute = root.endsWith(slash);
    bool named = false;
    for (const QString &part : rest.split(slash)) {
        FUZZ_CHECK(!part.isEmpty());
        FUZZ_CHECK(part != QLatin1String(".") || canonical == QLatin1String("."));
        if (part == QLatin1String("..")) {
            FUZZ_CHECK(!absolute && !named);
        } else {
            named = true;
        }
    }
    return 0;
}
