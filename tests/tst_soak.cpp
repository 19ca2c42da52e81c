// A randomized soak of whole upgrades: for each seed, releases of random trees are written by
// the program's own writers (plain, --sha256, --sign) and an installation is upgraded through
// them by the program, over a server whose answer to each request is drawn from a table of
// misbehaviours, and now and then killed mid-run and started again. After every run the user's
// promises are checked, not the code's steps: an exit 0 leaves every listed file with the
// release's bytes; any other end leaves the installation as it was (and the next start brings
// the new release); every run ends in bounded time and memory; nothing outside the
// installation changes. One generator, seeded, draws everything, so a seed replays its
// scenario (timing aside).
//
// CTest runs a fixed set of small seeds and one big one (not under a sanitizer or Wine).
// scripts/soak runs others, big ones among them:
//   TARVONIX_SOAK_SEEDS  seeds, separated by commas
//   TARVONIX_SOAK_SIZE   small (CI's: files up to a few MiB), mixed (a quarter of the seeds
//                        has files of 200 to 420 MiB) or big (every seed has)
#include "PeakMemory.h"
#include "SoakRelease.h"
#include "SoakServer.h"
#include "TestFiles.h"
#include "UpdaterProcess.h"

#include "listformat/FileList.h"
#include "upgrade/KeptList.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

using namespace Soak;

// CI's seeds: small releases, every list form, every row of the server's table, kills.
const QList<quint64> kCiSeeds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 16};
// And one with files of 200 to 420 MiB, new and changed: where the bounds of a big transfer show.
const QList<quint64> kCiBigSeeds = {102};

constexpr int kStallTimeoutSeconds = 2;
// A stall the client must sit out: under its timeout.
constexpr int kStallMs = 1500;
// The most the program may hold in memory at once, whatever the server sends.
constexpr qint64 kMaxPeakMemoryMiB = 200;
// A run that has not ended by then hangs: a base, and a floor of speed for the release's bytes.
constexpr int kRunLimitBaseMs = 120000;
constexpr qint64 kRunLimitBytesPerSecond = 2 * kMiB;
// What a run may add to the installation's disk beyond twice the release's bytes (staged
// and assembled files, the catalogue, the journal).
constexpr qint64 kDiskSlack = 32 * kMiB;
constexpr int kPollMs = 100;
// Hostile runs of a release before an honest one must bring it.
constexpr int kAttempts = 3;
// Bytes a lying answer of a small seed sends past what it should; big seeds send up to
// kBigExtraFactor times the release.
constexpr qint64 kSmallExtra = 64 * 1024;
constexpr qint64 kBigExtraFactor = 3;

enum class ListForm { Plain, Sha256, Signed };

QString FormName(ListForm form)
{
    switch (form) {
    case ListForm::Plain:
        return QStringLiteral("plain");
    case ListForm::Sha256:
        return QStringLiteral("--sha256");
    case ListForm::Signed:
        return QStringLiteral("--sign");
    }
    return {};
}

void Say(const QString &line)
{
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

QString SizeMode()
{
    const QString mode = qEnvironmentVariable("TARVONIX_SOAK_SIZE", QStringLiteral("small"));
    return mode == QLatin1String("mixed") || mode == QLatin1String("big") ? mode
                                                                          : QStringLiteral("small");
}

QString LogTail(const QString &log, int lines = 12)
{
    QStringList all;
    // The lines that say what happened: not every entry examined, nor Qt's own notes.
    for (const QString &line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1String("UpgradeProcess:")) &&
            !line.startsWith(QLatin1String("QStandardPaths:")) &&
            !line.startsWith(QLatin1String("This plugin does not support")))
            all << line;
    }
    return all.mid(qMax(0, all.size() - lines)).join(QLatin1Char('\n'));
}

// The first difference between two trees, in words; empty when they are the same.
QString FirstDifference(const TreeState &expected, const TreeState &actual)
{
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const auto found = actual.constFind(it.key());
        if (found == actual.cend())
            return it.key() + QStringLiteral(" is missing");
        if (*found != it.value())
            return QStringLiteral("%1 holds %2 bytes (SHA-256 %3), not %4 bytes (SHA-256 %5)")
                .arg(it.key())
                .arg(found->size)
                .arg(CSha256::ToHex(found->digest).left(12))
                .arg(it->size)
                .arg(CSha256::ToHex(it->digest).left(12));
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            return it.key() + QStringLiteral(" is there and should not be");
    }
    return {};
}

// The installation an exit 0 must leave: the listed files with the release's bytes, and
// everything else as it was.
TreeState Expected(const TreeState &before, const TreeState &release)
{
    TreeState expected = before;
    for (auto it = release.cbegin(); it != release.cend(); ++it) {
        expected.insert(it.key(), it.value());
        // The folders a new file needs.
        QString folder = it.key();
        while (folder.contains(QLatin1Char('/'))) {
            folder = folder.left(folder.lastIndexOf(QLatin1Char('/')));
            expected.insert(folder + QLatin1Char('/'), Entry{});
        }
    }
    return expected;
}

// The installation an exit 0 must leave when the release drops files: without them, and
// without the folders they leave empty.
TreeState WithoutDropped(TreeState expected, const TreeState &dropped)
{
    QStringList folders;
    for (auto it = dropped.cbegin(); it != dropped.cend(); ++it) {
        expected.remove(it.key());
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0;
             slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            folders << it.key().left(slash + 1);
    }
    // Children first: a parent's name is a prefix of its children's.
    std::sort(folders.begin(), folders.end(), std::greater<QString>());
    for (const QString &folder : qAsConst(folders)) {
        const auto next = expected.upperBound(folder);
        if (next == expected.cend() || !next.key().startsWith(folder))
            expected.remove(folder);
    }
    return expected;
}

struct Outcome
{
    bool ended = false;  // by itself, not killed nor past the limit
    bool killed = false; // by the soak, or at a fault point
    int exitCode = -1;
    qint64 ms = 0;
    qint64 peakKiB = -1;         // the run's own, polled while it ran
    qint64 childrenPeakKiB = -1; // the largest of every child so far, this run included
    qint64 diskGrowth = 0;
    QString log;
};

// One upgrade run as the soak starts it: the program, a fault to die at, a time to be killed.
struct Launch
{
    QString program;
    QString fault;
    int killAfterMs = -1;
};

class Scenario
{
public:
    Scenario(quint64 seed, const QString &sizeMode) : m_rng(seed)
    {
        m_big = sizeMode == QLatin1String("big") ||
                (sizeMode == QLatin1String("mixed") && Uniform(m_rng, 0, 3) == 0);
    }

    bool Big() const { return m_big; }

    // Empty when every run kept every promise; otherwise the first one broken, in words.
    QString Run()
    {
        QString why = Prepare();
        const int releases = int(Uniform(m_rng, 2, 3));
        for (int k = 0; why.isEmpty() && k <= releases; ++k)
            why = Step(k);
        return why;
    }

private:
    QString Path(const QString &relative) const { return m_dir.filePath(relative); }
    QString Install() const { return Path(QStringLiteral("install")); }

    QString Prepare()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        for (const char *folder : {"install", "tmp", "srv", "bin", "keys", "outside"})
            QDir().mkpath(Path(QLatin1String(folder)));
        // What the user keeps in the installation (never listed) and beside it.
        WriteFile(Path("install/user notes.txt"), RandomBytes(m_rng, 300));
        WriteFile(Path("install/user data/prefs 1.cfg"), RandomBytes(m_rng, 70000));
        WriteFile(Path("outside/keep.txt"), RandomBytes(m_rng, 100));
        WriteFile(Path("outside/deep/keep.bin"), RandomBytes(m_rng, 5000));
        m_outside = StateOf(Path(QStringLiteral("outside")));
        const int pick = int(Uniform(m_rng, 0, 2));
        m_signed = pick == 0;
        m_program = TARVONIX_EXE;
        m_faulty = TARVONIX_FAULTY_EXE;
        if (m_signed) {
            const QString why = Writer({QStringLiteral("--generate-key"), Path("keys/publisher")});
            if (!why.isEmpty())
                return why;
            // The programs trust the key beside them, under their own names.
            m_program = Path(QStringLiteral("bin/Tarvonix") + QLatin1String(kExeSuffix));
            m_faulty = Path(QStringLiteral("bin/TarvonixFaulty") + QLatin1String(kExeSuffix));
            const QByteArray key = ReadFile(Path("keys/publisher.pub"));
            if (!QFile::copy(TARVONIX_EXE, m_program) ||
                !QFile::copy(TARVONIX_FAULTY_EXE, m_faulty) ||
                !WriteFile(Path("bin/Tarvonix.pub"), key) ||
                !WriteFile(Path("bin/TarvonixFaulty.pub"), key))
                return QStringLiteral("cannot put the programs and their key in bin/");
        }
        if (!m_server.Listen())
            return QStringLiteral("the server cannot listen on 127.0.0.1");
        Say(QStringLiteral("  %1 release, lists %2")
                .arg(m_big ? QStringLiteral("big") : QStringLiteral("small"),
                     m_signed ? QStringLiteral("signed") : QStringLiteral("plain or --sha256")));
        return {};
    }

    // Runs the program as a publisher does; empty when it succeeded.
    QString Writer(const QStringList &args)
    {
        QProcess writer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        writer.setProcessEnvironment(env);
        writer.setWorkingDirectory(m_dir.path());
        writer.start(TARVONIX_EXE, args);
        const bool ended = writer.waitForFinished(600000);
        const QString log = QString::fromUtf8(writer.readAllStandardError());
        if (!ended || writer.exitStatus() != QProcess::NormalExit || writer.exitCode() != 0) {
            writer.kill();
            writer.waitForFinished();
            return QStringLiteral("Tarvonix %1 failed:\n%2")
                .arg(args.join(QLatin1Char(' ')), LogTail(log));
        }
        const qint64 peak = PeakMemory::ChildrenPeakKiB();
        // One answer per platform: Windows does not say.
        // cppcheck-suppress knownConditionTrueFalse
        if (kMemoryBoundsApply && peak > kMaxPeakMemoryMiB * 1024)
            return QStringLiteral("Tarvonix %1 peaked at %2 MiB of memory, over %3 MiB")
                .arg(args.join(QLatin1Char(' ')))
                .arg(peak / 1024)
                .arg(kMaxPeakMemoryMiB);
        return {};
    }

    QString Publish(const QString &folder, ListForm form, int sequence)
    {
        QStringList args = {QStringLiteral("--release-version"),
                            QStringLiteral("1.0.%1").arg(sequence)};
        if (form == ListForm::Sha256)
            args << QStringLiteral("--sha256");
        if (form == ListForm::Signed)
            args << QStringLiteral("--sign") << Path("keys/publisher.key")
                 << QStringLiteral("--sequence") << QString::number(sequence);
        return Writer(args << folder << folder + QStringLiteral("/filelist.txt"));
    }

    // Release k: made, published, and brought to the installation.
    QString Step(int k)
    {
        const ListForm form = m_signed             ? ListForm::Signed
                              : Chance(m_rng, 0.5) ? ListForm::Plain
                                                   : ListForm::Sha256;
        const QString tag = QStringLiteral("r%1").arg(k);
        const QString folder = Path(QStringLiteral("srv/") + tag);
        const TreeState installed = StateOf(Install());
        Changes changes;
        const bool made = k == 0
                              ? MakeFirstRelease(m_rng, folder, m_big, &changes)
                              : MakeNextRelease(m_rng, Path(QStringLiteral("srv/r%1").arg(k - 1)),
                                                folder, m_big, installed, &changes);
        if (!made || (form == ListForm::Plain && !SizesApart(m_rng, folder, installed)))
            return QStringLiteral("cannot write release %1").arg(k);
        QString why = Publish(folder, form, 10 * (k + 1));
        if (!why.isEmpty())
            return why;
        m_release = FilesOf(ReleaseState(folder));
        Say(QStringLiteral("  release %1 (%2, %3 files, %4 bytes): %5")
                .arg(k)
                .arg(FormName(form))
                .arg(m_release.size())
                .arg(BytesOf(m_release))
                .arg(changes.lines.join(QStringLiteral("; "))));

        // A variant that a server may switch to while a client upgrades: a list with digests
        // must notice. Without digests it cannot, so there is none.
        m_replacement.clear();
        QString replacement;
        if (form != ListForm::Plain && Chance(m_rng, 0.35)) {
            replacement = folder + QStringLiteral("b");
            Changes ignored;
            if (!MakeNextRelease(m_rng, folder, replacement, false, installed, &ignored))
                return QStringLiteral("cannot write the replacement of release %1").arg(k);
            // The same sequence: a client that took it may still go on to this release.
            why = Publish(replacement, form, 10 * (k + 1));
            if (!why.isEmpty())
                return why;
            m_replacement = FilesOf(ReleaseState(replacement));
        }
        m_form = form;
        m_server.Serve(folder, tag);
        m_server.SetReplacement(replacement, tag + QStringLiteral("b"));

        for (int attempt = 0; attempt < kAttempts && !AtRelease(); ++attempt) {
            why = Attempt(k, attempt);
            if (!why.isEmpty())
                return why;
        }
        if (AtRelease())
            return {};
        return Honest(k, QStringLiteral("the honest run after %1 hostile ones").arg(kAttempts));
    }

    // The files the kept list names and release does not, still as that list gave them: an
    // exit 0 removes them. None unless both lists give digests.
    TreeState Dropped(const TreeState &before, const TreeState &release) const
    {
        const KeptList::Loaded kept = KeptList::Load(Install());
        if (m_form == ListForm::Plain || !kept.found || !kept.why.isEmpty())
            return {};
        TreeState dropped;
        const QStringList lines = FileList::Read(kept.copy.list).lines;
        for (int i = 1; i < lines.size(); ++i) {
            const std::optional<FileList::Entry> entry = FileList::ParseEntry(lines.at(i));
            if (!entry)
                continue;
            if (entry->sha256.isEmpty())
                return {};
            const Entry listed{entry->size, entry->sha256};
            if (!release.contains(entry->path) && before.value(entry->path) == listed)
                dropped.insert(entry->path, listed);
        }
        return dropped;
    }

    bool AtRelease() const
    {
        const TreeState now = StateOf(Install());
        for (auto it = m_release.cbegin(); it != m_release.cend(); ++it) {
            if (now.value(it.key()) != it.value())
                return false;
        }
        return true;
    }

    SoakServer::Behaviour DrawBehaviour()
    {
        static const double levels[] = {0.0, 0.05, 0.15, 0.3, 0.5};
        SoakServer::Behaviour behaviour;
        behaviour.salt = m_rng();
        behaviour.hostility = levels[Uniform(m_rng, 0, 4)];
        behaviour.digests = m_form != ListForm::Plain;
        behaviour.signedList = m_form == ListForm::Signed;
        behaviour.stallMs = kStallMs;
        behaviour.maxExtra = m_big ? kBigExtraFactor * BytesOf(m_release) + 64 * kMiB : kSmallExtra;
        return behaviour;
    }

    Launch DrawLaunch()
    {
        Launch launch;
        launch.program = m_program;
        const int pick = int(Uniform(m_rng, 0, 99));
        if (pick < 65)
            return launch;
        if (pick < 85) {
            launch.killAfterMs = int(m_big ? Uniform(m_rng, 100, 20000) : Uniform(m_rng, 10, 700));
            return launch;
        }
        // Dead at a step of the swap, as a crash or a power cut there would leave it.
        static const char *points[] = {"staged", "placed", "dropped", "journal"};
        const QString point = QLatin1String(points[Uniform(m_rng, 0, 3)]);
        const qint64 index = point == QLatin1String("dropped")   ? 0
                             : point == QLatin1String("journal") ? Uniform(m_rng, 0, 2)
                                                                 : Uniform(m_rng, 1, 4);
        launch.program = m_faulty;
        launch.fault = QStringLiteral("%1 %2").arg(point).arg(index);
        return launch;
    }

    qint64 RunLimitMs() const
    {
        return kRunLimitBaseMs + 1000 * BytesOf(m_release) / kRunLimitBytesPerSecond;
    }

    Outcome Upgrade(const Launch &launch)
    {
        Outcome outcome;
        Updater updater(Install(), Path(QStringLiteral("tmp")));
        if (!launch.fault.isEmpty())
            updater.SetEnvironment(QStringLiteral("TARVONIX_FAULT"), launch.fault);
        const qint64 diskBefore = DiskBytes(Install());
        qint64 diskPeak = diskBefore;
        QElapsedTimer clock;
        clock.start();
        updater.Start({QStringLiteral("--stall-timeout"), QString::number(kStallTimeoutSeconds),
                       m_server.Url(QStringLiteral("/rel/filelist.txt"))},
                      launch.program);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!updater.Running())
                return;
            outcome.peakKiB =
                qMax(outcome.peakKiB, PeakMemory::HighWaterKiB(QString::number(updater.Pid())));
            diskPeak = qMax(diskPeak, DiskBytes(Install()));
        });
        poll.start(kPollMs);
        QTimer kill;
        kill.setSingleShot(true);
        QObject::connect(&kill, &QTimer::timeout, [&] {
            if (updater.Running()) {
                outcome.killed = true;
                updater.Kill();
            }
        });
        if (launch.killAfterMs >= 0)
            kill.start(launch.killAfterMs);
        const ::Run run = updater.Wait(int(RunLimitMs()));
        outcome.ms = clock.elapsed();
        outcome.childrenPeakKiB = PeakMemory::ChildrenPeakKiB();
        outcome.diskGrowth = diskPeak - diskBefore;
        outcome.killed = outcome.killed || run.crashed;
        outcome.ended = run.finished;
        outcome.exitCode = run.exitCode;
        outcome.log = run.log;
        return outcome;
    }

    // The promises every run keeps, whatever its end.
    QString Bounds(const Outcome &outcome) const
    {
        if (!outcome.ended && !outcome.killed)
            return QStringLiteral("the run did not end within %1 s (killed then): it hangs")
                .arg(RunLimitMs() / 1000);
        // Every child before it was checked the same way: a peak of them all over the bound
        // is this run's, even one that came between two polls.
        const qint64 peak = qMax(outcome.peakKiB, outcome.childrenPeakKiB);
        if (kMemoryBoundsApply && peak > kMaxPeakMemoryMiB * 1024)
            return QStringLiteral("the run peaked at %1 MiB of memory, over %2 MiB")
                .arg(peak / 1024)
                .arg(kMaxPeakMemoryMiB);
        const qint64 diskBound = 2 * BytesOf(m_release) + kDiskSlack;
        if (outcome.diskGrowth > diskBound)
            return QStringLiteral("the installation grew by %1 MiB during the run, over %2 MiB "
                                  "(twice the release and %3 MiB)")
                .arg(outcome.diskGrowth / kMiB)
                .arg(diskBound / kMiB)
                .arg(kDiskSlack / kMiB);
        const QString outside = FirstDifference(m_outside, StateOf(Path("outside")));
        if (!outside.isEmpty())
            return QStringLiteral("beside the installation, ") + outside;
        return {};
    }

    QString Describe(const Outcome &outcome) const
    {
        const QString end = !outcome.ended && !outcome.killed ? QStringLiteral("hung")
                            : outcome.killed                  ? QStringLiteral("killed")
                                             : QStringLiteral("exit %1").arg(outcome.exitCode);
        return QStringLiteral("%1 in %2 s, peak %3 MiB, disk +%4 MiB")
            .arg(end)
            .arg(double(outcome.ms) / 1000, 0, 'f', 1)
            .arg(outcome.peakKiB < 0 ? QStringLiteral("?")
                                     : QString::number(outcome.peakKiB / 1024))
            .arg(outcome.diskGrowth / kMiB);
    }

    QString Finding(const QString &run, const Outcome &outcome, const QString &what) const
    {
        return QStringLiteral("%1 (%2): %3\nlast lines of its log:\n%4")
            .arg(run, Describe(outcome), what, LogTail(outcome.log));
    }

    // A hostile run of release k, and the recovery after a kill.
    QString Attempt(int k, int attempt)
    {
        const SoakServer::Behaviour behaviour = DrawBehaviour();
        const Launch launch = DrawLaunch();
        const bool emptyLock = Chance(m_rng, 0.15);
        const TreeState before = StateOf(Install());
        // Read before the run replaces the kept list.
        const TreeState dropped = Dropped(before, m_release);
        const TreeState droppedByReplacement = Dropped(before, m_replacement);
        m_server.SetBehaviour(behaviour);
        const Outcome outcome = Upgrade(launch);
        const bool replaced = m_server.Replaced();
        m_server.ClearReplaced();
        m_server.Serve(Path(QStringLiteral("srv/r%1").arg(k)), QStringLiteral("r%1").arg(k));
        const QString kill =
            launch.killAfterMs >= 0 ? QStringLiteral(", killed after %1 ms").arg(launch.killAfterMs)
            : launch.fault.isEmpty() ? QString()
                                     : QStringLiteral(", dying at ") + launch.fault;
        const QString run = QStringLiteral("release %1 attempt %2 (hostility %3%4; server: %5)")
                                .arg(k)
                                .arg(attempt)
                                .arg(behaviour.hostility)
                                .arg(kill, m_server.Drawn());
        Say(QStringLiteral("    %1: %2").arg(run, Describe(outcome)));
        QString why = Bounds(outcome);
        if (!why.isEmpty())
            return Finding(run, outcome, why);
        const TreeState after = StateOf(Install());
        if (outcome.killed) {
            // A power cut can leave the lock file empty: its bytes never reached the disk.
            const QString lock = Install() + QStringLiteral("/.tarvonix-lock");
            if (emptyLock && QFileInfo::exists(lock)) {
                QFile::resize(lock, 0);
                Say(QStringLiteral("    the lock file is left empty, as after a power cut"));
            }
            return Honest(k, QStringLiteral("the run after the kill"));
        }
        if (outcome.exitCode != 0) {
            why = FirstDifference(before, after);
            return why.isEmpty() ? QString()
                                 : Finding(run, outcome,
                                           QStringLiteral("it stopped and changed the "
                                                          "installation: ") +
                                               why);
        }
        if (!Leftovers(Install()).isEmpty())
            return Finding(run, outcome,
                           QStringLiteral("exit 0, and the swap left ") +
                               Leftovers(Install()).join(QStringLiteral(", ")));
        why = FirstDifference(WithoutDropped(Expected(before, m_release), dropped), after);
        // A client that came after the switch may have been given the other release whole.
        if (!why.isEmpty() && replaced &&
            FirstDifference(WithoutDropped(Expected(before, m_replacement), droppedByReplacement),
                            after)
                .isEmpty())
            return {};
        if (!why.isEmpty())
            return Finding(run, outcome, QStringLiteral("exit 0, but ") + why);
        return {};
    }

    // An honest run of release k, which must end with exit 0 and the release in place.
    QString Honest(int k, const QString &what)
    {
        SoakServer::Behaviour behaviour;
        m_server.SetBehaviour(behaviour);
        const TreeState before = StateOf(Install());
        const TreeState dropped = Dropped(before, m_release);
        if (!dropped.isEmpty())
            Say(QStringLiteral("    the release drops %1 installed files: %2")
                    .arg(dropped.size())
                    .arg(dropped.keys().join(QStringLiteral(", "))));
        Launch launch;
        launch.program = m_program;
        const Outcome outcome = Upgrade(launch);
        const QString run = QStringLiteral("release %1, %2").arg(k).arg(what);
        Say(QStringLiteral("    %1: %2").arg(run, Describe(outcome)));
        QString why = Bounds(outcome);
        if (why.isEmpty() && outcome.exitCode != 0)
            why = QStringLiteral("an honest server, and exit %1").arg(outcome.exitCode);
        if (why.isEmpty() && !AtRelease()) {
            TreeState listed;
            const TreeState now = StateOf(Install());
            for (auto it = m_release.cbegin(); it != m_release.cend(); ++it) {
                if (now.contains(it.key()))
                    listed.insert(it.key(), now.value(it.key()));
            }
            why = QStringLiteral("exit 0, but ") + FirstDifference(m_release, listed);
        }
        if (why.isEmpty() && !Leftovers(Install()).isEmpty())
            why = QStringLiteral("exit 0, and the swap left ") + Leftovers(Install()).join(", ");
        if (why.isEmpty()) {
            // Whatever the repair did, only listed files differ from before, and the files the
            // release dropped are gone.
            const TreeState after = StateOf(Install());
            for (auto it = before.cbegin(); it != before.cend(); ++it) {
                const bool gone = dropped.contains(it.key()) && !after.contains(it.key());
                if (!m_release.contains(it.key()) && !m_replacement.contains(it.key()) &&
                    after.value(it.key()) != it.value() && !gone)
                    why = it.key() + QStringLiteral(", which the release does not list, changed");
            }
            for (auto it = dropped.cbegin(); it != dropped.cend(); ++it) {
                if (after.contains(it.key()))
                    why = QStringLiteral("exit 0, but %1, which the release dropped, is there")
                              .arg(it.key());
            }
        }
        return why.isEmpty() ? QString() : Finding(run, outcome, why);
    }

    QTemporaryDir m_dir;
    Rng m_rng;
    bool m_big = false;
    bool m_signed = false;
    ListForm m_form = ListForm::Plain;
    QString m_program;
    QString m_faulty;
    SoakServer m_server;
    TreeState m_outside;
    TreeState m_release;
    TreeState m_replacement;
};

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void soak_data();
    void soak();
};

void TestSoak::soak_data()
{
    QTest::addColumn<quint64>("seed");
    QTest::addColumn<QString>("size");
    const QString given = qEnvironmentVariable("TARVONIX_SOAK_SEEDS");
    if (!given.isEmpty()) {
        for (const QString &text : given.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const quint64 seed = text.trimmed().toULongLong();
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << SizeMode();
        }
        return;
    }
    // Wine runs the program several times slower: two small seeds keep the suite in its time.
    const QList<quint64> small = RunningUnderWine() ? kCiSeeds.mid(0, 2) : kCiSeeds;
    for (const quint64 seed : small)
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << QString("small");
        // Sanitized, the program hashes hundreds of MiB several times slower; the plain build's run
        // has the big seeds.
#if !defined(__SANITIZE_ADDRESS__)
    const QList<quint64> big = RunningUnderWine() ? QList<quint64>() : kCiBigSeeds;
    for (const quint64 seed : big)
        QTest::newRow(qPrintable(QStringLiteral("big seed %1").arg(seed)))
            << seed << QString("big");
#endif
}

void TestSoak::soak()
{
    QFETCH(quint64, seed);
    QFETCH(QString, size);
    Say(QStringLiteral("soak seed %1 (%2)").arg(seed).arg(size));
    Scenario scenario(seed, size);
    const QString finding = scenario.Run();
    const QString replay =
        QStringLiteral("scripts/soak 1 --seed %1%2")
            .arg(seed)
            .arg(size == QLatin1String("mixed") ? QString() : QStringLiteral(" --") + size);
    QVERIFY2(finding.isEmpty(),
             qPrintable(QStringLiteral("seed %1: %2\nReplay: %3").arg(seed).arg(finding, replay)));
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
