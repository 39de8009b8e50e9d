// The installer sequence that NP_Install runs: the retired CA certificates removed, then each of
// the edition's CA-chain resources imported. Each step's code is only traced, under its label
// (failures at error level, successes at information level), and no step stops the sequence.
// A calling thread without COM gets it (apartment-threaded) for the imports and has it taken back
// at the end; one with COM in either model keeps it unchanged.
#pragma once

#include "platform/core/WinTypes.h"
#include "sdk/access/CertificateChainOperate.h"

#include <cstddef>

struct CertChainResourceStep {
    UINT uResourceID;
    LPCWSTR lpwszLabel;
};

// The RSA production and RSA test chains, as resources 104 and 105.
inline constexpr CertChainResourceStep kRSAChainSteps[] = {
    {104, u"ImportCertificateChainfromResoure(RSA Operation)"},
    {105, u"ImportCertificateChainfromResoure(RSA Test)"},
};

// lpwszEntry names the entry point the steps are traced under.
void RunCAChainInstaller(HMODULE hModule, const CertChainResourceStep* pSteps, size_t cSteps,
                         const CertChainBuild& build, LPCWSTR lpwszEntry = u"NP_Install");

// Defined by each edition: its sequence, with its resources and build.
void InstallCertificateChains();
