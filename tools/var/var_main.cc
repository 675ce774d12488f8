// var: create, list and extract VAR update archives from the command line.
// Stored bytes move unchanged; compressing items is the packaging tools' job.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/archive/archive.h"
#include "updater/format/update_format.h"

namespace {

const char kUsage[] =
    "Usage: var -c ARCHIVE FILE...   create ARCHIVE from the files, stored as they are\n"
    "       var -t ARCHIVE           list the items: stored length, mode (octal), name\n"
    "       var -x ARCHIVE [-C DIR]  extract every item under the working directory\n"
    "                                (or under DIR)\n"
    "       var --help               show this text\n"
    "\n"
    "Item names are the paths as given to -c. Extraction refuses names that\n"
    "begin with '/' or contain '..', and items that a symbolic link already in\n"
    "the way would divert; each file appears only once it is complete. Names\n"
    "are shown with unprintable bytes escaped as ls -b does (\\n, \\ooo, \\\\).\n"
    "Exit status 0 on success, 1 on any failure, 2 on a usage error.\n";

// An item name as one line of text: characters printable in the locale stay,
// every other byte becomes a C escape or three octal digits, and a backslash
// is doubled, so that a name with a newline cannot pass for two.
std::string Escaped(const char* name) {
  static const char kSpecial[] = "\a\b\f\n\r\t\v\\";
  static const char kLetter[] = "abfnrtv\\";
  std::string out;
  mbstate_t state{};
  const char* p = name;
  size_t left = strlen(name);
  while (left > 0) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, p, left, &state);
    if (n != size_t(-1) && n != size_t(-2) && n > 0 && iswprint(wc) && wc != L'\\') {
      out.append(p, n);
      p += n;
      left -= n;
      continue;
    }
    if (n == size_t(-1) || n == size_t(-2)) state = mbstate_t{};
    unsigned char c = static_cast<unsigned char>(*p);
    const char* named = c ? strchr(kSpecial, c) : nullptr;
    if (named) {
      out += '\\';
      out += kLetter[named - kSpecial];
    } else {
      char oct[5];
      snprintf(oct, sizeof(oct), "\\%03o", unsigned(c));
      out += oct;
    }
    ++p;
    --left;
  }
  return out;
}

int UsageError(const char* fmt, const char* arg = "") {
  fprintf(stderr, "var: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'var --help' for more information.\n");
  return 2;
}

// Opens the archive, naming the cause when it cannot be used.
Archive* OpenArchive(const char* path) {
  FILE* probe = fopen(path, "rb");
  if (!probe) {
    fprintf(stderr, "var: cannot open archive %s: %s\n", path, strerror(errno));
    return nullptr;
  }
  struct stat st;
  bool is_dir = fstat(fileno(probe), &st) == 0 && S_ISDIR(st.st_mode);
  fclose(probe);
  if (is_dir) {
    fprintf(stderr, "var: cannot open archive %s: %s\n", path, strerror(EISDIR));
    return nullptr;
  }
  Archive* archive = archive_open(path);
  if (!archive) {
    fprintf(stderr, "var: %s is not a VAR archive, or its header or index is damaged\n", path);
  }
  return archive;
}

// Items in the order of the archive's index.
std::vector<ArchiveItem*> IndexOrder(Archive* archive) {
  std::vector<ArchiveItem*> items;
  archive_enum_items(
      archive,
      [](Archive*, ArchiveItem* item, void* closure) {
        static_cast<std::vector<ArchiveItem*>*>(closure)->push_back(item);
        return 0;
      },
      &items);
  std::sort(items.begin(), items.end(),
            [](const ArchiveItem* a, const ArchiveItem* b) { return a->index < b->index; });
  return items;
}

// The first leading part of `name` that is a symbolic link, for messages;
// the whole name when none is found.
std::string FirstLink(const char* name) {
  std::string path = name;
  for (size_t pos = path.find('/');; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    struct stat st;
    if (!part.empty() && lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return part;
    if (pos == std::string::npos) return path;
  }
}

int Create(const char* archive, const std::vector<const char*>& files) {
  // Stored all the same (the archive may be meant for other readers), but the
  // user should know that var -x and the updater will not write such a name.
  for (const char* file : files) {
    if (!PathStaysBeneath(file))
      fprintf(stderr,
              "var: warning: item name %s begins with '/' or contains '..'; extraction will refuse "
              "it\n",
              Escaped(file).c_str());
  }
  if (archive_create(archive, int(files.size()), files.data()) != 0) {
    fprintf(stderr, "var: could not create archive %s\n", archive);
    return 1;
  }
  return 0;
}

int List(const char* path) {
  Archive* archive = OpenArchive(path);
  if (!archive) return 1;
  for (ArchiveItem* item : IndexOrder(archive))
    printf("%u %04o %s\n", unsigned(item->length), unsigned(item->mode),
           Escaped(item->name).c_str());
  archive_close(archive);
  if (fflush(stdout) != 0) {
    fprintf(stderr, "var: cannot write the listing: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

int Extract(const char* path, const char* dir) {
  Archive* archive = OpenArchive(path);
  if (!archive) return 1;
  if (dir && chdir(dir) != 0) {
    fprintf(stderr, "var: cannot change into %s: %s\n", dir, strerror(errno));
    archive_close(archive);
    return 1;
  }
  int status = 0;
  for (ArchiveItem* item : IndexOrder(archive)) {
    std::string name = Escaped(item->name);
    if (!PathStaysBeneath(item->name)) {
      fprintf(stderr, "var: refusing item %s of %s: absolute name or '..' in it\n", name.c_str(),
              path);
      status = 1;
      break;
    }
    if (archive_extract_item(archive, item) != 0) {
      if (errno == ELOOP)
        fprintf(stderr, "var: refusing item %s of %s: %s is a symbolic link\n", name.c_str(), path,
                Escaped(FirstLink(item->name).c_str()).c_str());
      else if (errno == EIO)
        fprintf(stderr, "var: cannot extract %s from %s: the archive ends inside the item\n",
                name.c_str(), path);
      else
        fprintf(stderr, "var: cannot extract %s from %s: %s\n", name.c_str(), path,
                strerror(errno));
      status = 1;
      break;
    }
  }
  archive_close(archive);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Only to tell which characters of a name the terminal can show.
  setlocale(LC_CTYPE, "");
  char mode = 0;
  const char* archive = nullptr;
  const char* dir = nullptr;
  std::vector<const char*> files;
  bool options_done = false;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!options_done && (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0)) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (!options_done && strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (!options_done &&
               (strcmp(arg, "-c") == 0 || strcmp(arg, "-t") == 0 || strcmp(arg, "-x") == 0)) {
      if (mode) return UsageError("only one of -c, -t and -x may be given");
      mode = arg[1];
    } else if (!options_done && strcmp(arg, "-C") == 0) {
      if (i + 1 >= argc) return UsageError("-C needs a directory");
      dir = argv[++i];
    } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      return UsageError("unknown option %s", arg);
    } else if (!archive) {
      archive = arg;
    } else {
      files.push_back(arg);
    }
  }

  if (!mode) return UsageError("one of -c, -t or -x is required");
  if (!archive) return UsageError("no ARCHIVE given");
  if (dir && mode != 'x') return UsageError("-C is only for -x");
  switch (mode) {
    case 'c':
      if (files.empty()) return UsageError("-c needs at least one FILE");
      return Create(archive, files);
    case 't':
      if (!files.empty()) return UsageError("unexpected argument %s", files[0]);
      return List(archive);
    default:
      if (!files.empty()) return UsageError("unexpected argument %s", files[0]);
      return Extract(archive, dir);
  }
}
