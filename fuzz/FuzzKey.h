#pragma once

// The key the signature target trusts and the seed writer signs with. It signs nothing but
// fuzz inputs.
namespace FuzzKey {

constexpr auto kPrivatePem = "-----BEGIN PRIVATE KEY-----\n"
                             "MC4CAQAwBQYDK2VwBCIEIEmF5Z2qvkWv5TgvTdORM2oo1o1Qxn4WyZLJ5RplhWpW\n"
                             "-----END PRIVATE KEY-----\n";

// The list the seeds' signatures cover.
constexpr auto kSignedList =
    "Ver=1.2\r\n+=App.exe=3=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n";

} // namespace FuzzKey
