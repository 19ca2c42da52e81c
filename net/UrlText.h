#pragma once

#include <QString>

// URLs as the program shows them.
namespace UrlText {

// The URL with the password of its user part replaced by "***"; the rest stays as given.
QString WithoutPassword(const QString &url);

} // namespace UrlText
