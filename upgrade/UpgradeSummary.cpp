/*
 * Words an upgrade's counters as one English line. Line chooses between nothing changed, only
 * removals, and updates with or without removals; Count and Size format the numbers the same way
 * under every locale.
 */
#include "upgrade/UpgradeSummary.h"

#include <QLocale>

#include <iterator>

namespace UpgradeSummary {

namespace {

QString Count(qint64 number, const char *one, const char *many)
{
    // Grouped as people write large counts, whatever the machine's locale.
    static const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);
    // Only exactly 1 takes the singular: 0 gives "0 files", 5000 gives "5,000 files".
    return kEnglish.toString(number) + QLatin1Char(' ') + QLatin1String(number == 1 ? one : many);
}

} // namespace

QString Size(qint64 bytes)
{
    if (bytes < 1000)
        return Count(bytes, "byte", "bytes");
    constexpr const char *kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // The loop tests the value as one decimal will show it. 999,940 bytes give 999.94 * 10 + 0.5 =
    // 9999.9, below 10000, and stay 999.9 kB; 999,960 give 10000.1 and move on to MB. The last
    // unit has no successor, so the loop ends there.
    double value = double(bytes) / 1000;
    int unit = 0;
    // Rounded first, so that 999,960 bytes read 1.0 MB, not 1000.0 kB.
    while (value * 10 + 0.5 >= 10000 && unit + 1 < int(std::size(kUnits))) {
        value /= 1000;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

QString Line(const Counts &counts)
{
    const QString seconds = QString::number(double(counts.elapsedMs) / 1000, 'f', 1);
    // This case must come first: the next one tests updatedFiles alone and would report "Removed 0
    // files".
    if (counts.updatedFiles == 0 && counts.removedFiles == 0)
        return QStringLiteral("Up to date: nothing to fetch (%1 checked)")
            .arg(Count(counts.checkedFiles, "file", "files"));
    if (counts.updatedFiles == 0)
        return QStringLiteral("Removed %1 in %2 s")
            .arg(Count(counts.removedFiles, "file", "files"), seconds);
    QString line = QStringLiteral("Updated %1 (%2; %3 fetched)")
                       .arg(Count(counts.updatedFiles, "file", "files"), Size(counts.updatedBytes),
                            Size(counts.fetchedBytes));
    if (counts.removedFiles > 0)
        line += QStringLiteral(", %1 removed").arg(Count(counts.removedFiles, "file", "files"));
    return line + QStringLiteral(" in %1 s").arg(seconds);
}

} // namespace UpgradeSummary
