// The security provider and certificate store binding of the SChannel engine: loads "crypt32.dll" and
// "secur32.dll" of the platform layer (whose backing is this library's OpenSSL binding) once per process,
// and wraps the certificate calls the engine makes, each resolved by name on first use.
//
// Threads: any thread; loading is serialized by the platform layer.
#pragma once

#include <cstdint>

#include "platform/os/SSPI.h"

namespace wyn {

// Loads crypt32.dll, then secur32.dll. A failed load raises Exception with the loader's text for the
// failure; the next call tries again.
void LoadCryptoLibraries();

// Forgets both libraries and the layer's backing, so that the next LoadCryptoLibraries loads them again
// (needed once the OpenSSL binding itself was unloaded). Handles obtained before must not be used.
void UnloadCryptoLibraries();

// The certificate calls (the platform's signatures). Each calls LoadCryptoLibraries first.
int CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
int CertGetCertificateChain(void* hChainEngine, PCCERT_CONTEXT pCertContext, const void* pTime,
                            HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, uint32_t dwFlags,
                            void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
int CertVerifyCertificateChainPolicy(uintptr_t pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                     const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                     CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
HCERTSTORE CertOpenStore(uintptr_t lpszStoreProvider, uint32_t dwEncodingType, uintptr_t hCryptProv,
                         uint32_t dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreW(uintptr_t hProv, const char* szSubsystemProtocol);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, uint32_t dwCertEncodingType,
                                          uint32_t dwFindFlags, uint32_t dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
int CertCloseStore(HCERTSTORE hCertStore, uint32_t dwFlags);
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pPFX, const char* szPassword, uint32_t dwFlags);
int CryptStringToBinaryW(const char* pszString, uint32_t cchString, uint32_t dwFlags, uint8_t* pbBinary,
                         uint32_t* pcbBinary, uint32_t* pdwSkip, uint32_t* pdwFlags);

namespace detail {
// Fills the platform layer's OpenSSL table from the binding (loading it); false with the binding's
// load-failure text. Registered with the platform layer by LoadCryptoLibraries.
bool FillSSPIBackend(TSSPIOpenSSL& aTable, std::string& aError);
} // namespace detail

} // namespace wyn
