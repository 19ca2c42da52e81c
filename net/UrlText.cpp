#include "net/UrlText.h"

namespace UrlText {

namespace {
constexpr auto kHidden = "***";
}

QString WithoutPassword(const QString &url)
{
    const int schemeEnd = url.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return url;
    const int authorityAt = schemeEnd + 3;
    int authorityEnd = url.size();
    for (const QChar mark : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = url.indexOf(mark, authorityAt);
        if (at >= 0 && at < authorityEnd)
            authorityEnd = at;
    }
    // The host follows the last "@"; a password holds no unencoded one, but a sloppy one might.
    const int userEnd = url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (userEnd < authorityAt)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), authorityAt);
    if (colon < 0 || colon > userEnd)
        return url;
    return QString(url).replace(colon + 1, userEnd - colon - 1, QLatin1String(kHidden));
}

} // namespace UrlText
