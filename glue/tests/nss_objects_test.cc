// The three NSS objects the glue relies on come from the installed NSS: they
// link, and they answer.
#include <gtest/gtest.h>
#include <nssutil.h>
#include <prerror.h>
#include <prlink.h>
#include <prmem.h>
#include <secerr.h>
#include <secport.h>
#include <ssl.h>
#include <sslproto.h>

#include <set>
#include <string>

namespace {

TEST(NssObjects, ImplementedCipherSuites) {
  PRUint16 count = SSL_GetNumImplementedCiphers();
  const PRUint16* ciphers = SSL_GetImplementedCiphers();
  ASSERT_GT(count, 0);
  ASSERT_NE(ciphers, nullptr);
  // The exported data objects and the accessor functions must describe one table: the counts are
  // equal and both pointers hold the same address, not merely equal contents.
  EXPECT_EQ(count, SSL_NumImplementedCiphers);
  EXPECT_EQ(ciphers, SSL_ImplementedCiphers);
  // A set drops duplicates, so a suite listed twice would make it smaller than count.
  std::set<PRUint16> suites(ciphers, ciphers + count);
  EXPECT_EQ(suites.size(), count) << "no suite listed twice";
  EXPECT_TRUE(suites.count(TLS_AES_128_GCM_SHA256));
  EXPECT_TRUE(suites.count(TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256));
}

TEST(NssObjects, ErrorTableIsInstalled) {
  ASSERT_EQ(NSS_InitializePRErrorTable(), SECSuccess);
  EXPECT_EQ(NSS_InitializePRErrorTable(), SECSuccess);  // once is enough; again is harmless
  // The name comes from the installed error table, so this lookup has to follow the installation
  // above.
  const char* name = PR_ErrorToName(SEC_ERROR_BAD_DATA);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "SEC_ERROR_BAD_DATA");
  const char* text = PR_ErrorToString(SEC_ERROR_BAD_DATA, PR_LANGUAGE_I_DEFAULT);
  ASSERT_NE(text, nullptr);
  EXPECT_GT(std::string(text).size(), 0u);
}

// The function's address tells NSPR which loaded file is meant; the directory of that file is
// where the new library is sought.
TEST(NssObjects, LoadsALibraryFromTheDirectoryOfALoadedOne) {
  // libssl3 lies beside libnssutil3, which this program has loaded.
  PRLibrary* lib = PORT_LoadLibraryFromOrigin(
      "libnssutil3.so", reinterpret_cast<PRFuncPtr>(&NSS_InitializePRErrorTable), "libssl3.so");
  ASSERT_NE(lib, nullptr);
  void* sym = PR_FindSymbol(lib, "SSL_GetNumImplementedCiphers");
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(reinterpret_cast<PRUint16 (*)()>(sym)(), SSL_GetNumImplementedCiphers());
  char* path = PR_GetLibraryFilePathname("libssl3.so", reinterpret_cast<PRFuncPtr>(sym));
  ASSERT_NE(path, nullptr);
  EXPECT_NE(std::string(path).find("libssl3.so"), std::string::npos) << path;
  // The pathname is a copy that NSPR allocated for the caller, so PR_Free releases it.
  PR_Free(path);
  EXPECT_EQ(PR_UnloadLibrary(lib), PR_SUCCESS);

  // The directory is found as before, but the file is not in it, and that gives null.
  EXPECT_EQ(PORT_LoadLibraryFromOrigin("libnssutil3.so",
                                       reinterpret_cast<PRFuncPtr>(&NSS_InitializePRErrorTable),
                                       "libvesk-no-such-library.so"),
            nullptr);
}

}  // namespace
