#pragma once

#include <QString>

struct DownloadTransfer;

// What the user is told when a transfer ends: one set of rules for every scheme, the proxy
// first, then the status, then how libcurl says the transfer ended; and whether trying again
// could help.
namespace TransferOutcome {

// The speed floor holds over this many stall timeouts.
constexpr int kSlowStalls = 2;

// Empty on success; otherwise the short reason ("HTTP 404 Not Found", "connection refused").
// code is libcurl's result; stallMs the silence a transfer may keep.
QString Describe(const DownloadTransfer &transfer, int code, int stallMs, bool *transient);

// libcurl measures the speed floor in whole seconds.
int SlowSeconds(int stallMs);

// "Connection refused" reads on as "connection refused"; "SSL certificate problem" keeps its
// capitals.
QString LowerFirst(QString text);

} // namespace TransferOutcome
