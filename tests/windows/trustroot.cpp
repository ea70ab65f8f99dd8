// Puts a certificate authority into the user's "Trusted Root Certification Authorities", as a
// plant's IT deploys its own authority to the PCs: what the Windows programs then trust for TLS
// without a CA file of their own.
//
//   tilt-trustroot <certificate.der>
//
// Exits 0 when the store holds it, 1 otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) {
        std::fprintf(stderr, "usage: tilt-trustroot <certificate.der>\n");
        return 1;
    }
    std::FILE *f = _wfopen(argv[1], L"rb");
    if (!f) {
        std::fprintf(stderr, "tilt-trustroot: cannot read the certificate\n");
        return 1;
    }
    std::vector<BYTE> der;
    for (int c; (c = std::fgetc(f)) != EOF;)
        der.push_back(BYTE(c));
    std::fclose(f);
    if (!CertAddEncodedCertificateToSystemStoreW(L"ROOT", der.data(), DWORD(der.size()))) {
        std::fprintf(stderr, "tilt-trustroot: the store did not take it (error %lu)\n", GetLastError());
        return 1;
    }
    return 0;
}
