/* archprobe: the small program scripts/i386-probe runs from the i386 build.
 * It prints the machine name the kernel reports to it: a 64-bit kernel tells
 * a 32-bit process "x86_64", while a user-mode emulator reports the machine
 * it emulates, which is how the probe tells the two apart. */
#include <stdio.h>
#include <sys/utsname.h>

int main(void) {
  struct utsname u;
  if (uname(&u) != 0) {
    perror("archprobe: uname");
    return 3;
  }
  printf("archprobe machine=%s pointer-bits=%u\n", u.machine, (unsigned)(sizeof(void*) * 8));
  return 0;
}
