// OpenSignedUpdate: finds the updater's public key, opens update.var once and
// verifies its minisign signature through that descriptor.
#include "updater/engine/update_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/common/update_errors.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"
#include "updater/progress/progress_state.h"
#include "updater/signature/minisign.h"

namespace {

// "<program>.pub", like the window's "<program>.ini". The program is the file
// the kernel runs (not steered by argv[0] or the working directory); argv[0]
// only when /proc cannot tell.
bool PublicKeyPath(char* buf) {
  char exe[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const char* program = nullptr;
  if (n > 0) {
    exe[n] = '\0';
    program = exe;
  } else {
    program = ProgramPathUI();
  }
  if (!program) return false;
  int len = snprintf(buf, kMaxPath, "%s.pub", program);
  return len > 0 && len < kMaxPath;
}

// update.var as it stands in the update directory: a link there is not
// followed (ELOOP), and a FIFO does not block the open.
int OpenArchive() {
  return UpdateDir().Open(kUpdateArchiveFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

int OpenSignedUpdate(int* fd) {
  *fd = -1;
  char var_path[kMaxPath], sig_path[kMaxPath], key_path[kMaxPath];
  int a = snprintf(var_path, sizeof(var_path), "%s/update.var", update_dir);
  int b = snprintf(sig_path, sizeof(sig_path), "%s/update.var.minisig", update_dir);
  if (a < 0 || a >= kMaxPath || b < 0 || b >= kMaxPath) return UPD_ERR_READ;
  if (!PublicKeyPath(key_path)) {
    // Whether updates must be signed cannot be told: refuse rather than guess.
    write_log("OpenSignedUpdate: cannot find the updater program's path\n");
    return UPD_ERR_SIGNATURE;
  }

  struct stat st;
  if (stat(key_path, &st) != 0) {
    if (errno != ENOENT) {
      write_log("OpenSignedUpdate: cannot read the public key %s, err: %d\n", key_path, errno);
      return UPD_ERR_SIGNATURE;
    }
    write_log("OpenSignedUpdate: no public key %s: the update's signature is not checked\n",
              key_path);
    *fd = OpenArchive();
    // A missing archive is reported by the caller; anything else here.
    if (*fd < 0 && errno != ENOENT)
      write_log("OpenSignedUpdate: cannot open %s, err: %d\n", var_path, errno);
    return UPD_OK;
  }

  signature::PublicKey key;
  signature::Signature sig;
  std::string error;
  if (!signature::ReadPublicKeyFile(key_path, &key, &error)) {
    write_log("OpenSignedUpdate: unusable public key: %s\n", error.c_str());
    return UPD_ERR_SIGNATURE;
  }
  int var_fd = OpenArchive();
  if (var_fd < 0) {
    write_log("OpenSignedUpdate: cannot open %s, err: %d\n", var_path, errno);
    return UPD_ERR_READ;
  }
  if (!signature::ReadSignatureFile(sig_path, &sig, &error)) {
    write_log("OpenSignedUpdate: the update must be signed (public key %s): %s\n", key_path,
              error.c_str());
    close(var_fd);
    return UPD_ERR_SIGNATURE;
  }
  uint64_t size = 0;
  if (!signature::VerifyFd(key, sig, var_fd, &error, &size)) {
    write_log("OpenSignedUpdate: %s refused: %s\n", var_path, error.c_str());
    close(var_fd);
    return UPD_ERR_SIGNATURE;
  }
  write_log("OpenSignedUpdate: %s (%llu bytes) verified with key %s; trusted comment: %s\n",
            var_path, static_cast<unsigned long long>(size),
            signature::KeyIdText(key.key_id).c_str(), sig.trusted_comment.c_str());
  *fd = var_fd;
  return UPD_OK;
}
