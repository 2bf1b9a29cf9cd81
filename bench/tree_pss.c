/* The proportional set size of each given process, with a page shared only
   among the given processes: each present page counts 1/n to each of the n
   given processes that map it, whatever other programs of the machine map
   it too. The desktop benchmark passes both trees, so that its figures do
   not move with the other programs running beside it (a library page that
   another program also maps would otherwise count half).
   Prints "<pid> <kB>" a line; exits 2 when the page frames cannot be read
   (they read as zero without the privilege to see them). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

enum { kMaxProcs = 64 };

/* Page frame -> number of the given processes that map it (open addressing). */
static uint64_t *keys;
static uint32_t *counts;
static size_t capacity;
static size_t used;
static unsigned long page_size;

static size_t slot_of(uint64_t frame) {
  size_t i = (size_t)((frame * 0x9E3779B97F4A7C15ull) >> 20) & (capacity - 1);
  while (keys[i] && keys[i] != frame) i = (i + 1) & (capacity - 1);
  return i;
}

static void grow(void) {
  uint64_t *old_keys = keys;
  uint32_t *old_counts = counts;
  size_t old_capacity = capacity;
  capacity = capacity ? capacity * 2 : 1u << 16;
  keys = calloc(capacity, sizeof *keys);
  counts = calloc(capacity, sizeof *counts);
  if (!keys || !counts) exit(1);
  for (size_t i = 0; i < old_capacity; i++)
    if (old_keys[i]) {
      size_t s = slot_of(old_keys[i]);
      keys[s] = old_keys[i];
      counts[s] = old_counts[i];
    }
  free(old_keys);
  free(old_counts);
}

/* The present page frames of a process, from the mappings with resident pages. */
typedef struct {
  uint64_t *frames;
  size_t n, cap;
} Frames;

static void add_frame(Frames *f, uint64_t frame) {
  if (f->n == f->cap) {
    f->cap = f->cap ? f->cap * 2 : 4096;
    f->frames = realloc(f->frames, f->cap * sizeof *f->frames);
    if (!f->frames) exit(1);
  }
  f->frames[f->n++] = frame;
}

static int read_frames(const char *pid, Frames *out) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/smaps", pid);
  FILE *smaps = fopen(path, "r");
  snprintf(path, sizeof path, "/proc/%s/pagemap", pid);
  FILE *pagemap = fopen(path, "rb");
  if (!smaps || !pagemap) {
    if (smaps) fclose(smaps);
    if (pagemap) fclose(pagemap);
    return -1;
  }
  char line[4096];
  unsigned long lo = 0, hi = 0;
  uint64_t entries[512];
  while (fgets(line, sizeof line, smaps)) {
    unsigned long a, b;
    char dash;
    if (sscanf(line, "%lx%c%lx ", &a, &dash, &b) == 3 && dash == '-') {
      lo = a;
      hi = b;
      continue;
    }
    long rss;
    if (sscanf(line, "Rss: %ld", &rss) != 1 || rss == 0) continue;
    for (unsigned long page = lo / page_size; page < hi / page_size;) {
      size_t want = (hi / page_size - page) < 512 ? (size_t)(hi / page_size - page) : 512;
      if (fseeko(pagemap, (off_t)page * 8, SEEK_SET) != 0) break;
      size_t got = fread(entries, 8, want, pagemap);
      for (size_t i = 0; i < got; i++)
        if (entries[i] >> 63) add_frame(out, entries[i] & ((1ull << 55) - 1));
      if (got < want) break;
      page += got;
    }
  }
  fclose(smaps);
  fclose(pagemap);
  return 0;
}

static int by_frame(const void *x, const void *y) {
  uint64_t a = *(const uint64_t *)x, b = *(const uint64_t *)y;
  return a < b ? -1 : a > b;
}

int main(int argc, char **argv) {
  if (argc < 2 || argc - 1 > kMaxProcs) {
    fprintf(stderr, "usage: tree_pss PID...\n");
    return 1;
  }
  static Frames procs[kMaxProcs];
  int nonzero = 0;
  page_size = (unsigned long)sysconf(_SC_PAGESIZE);
  grow();
  for (int p = 1; p < argc; p++) {
    Frames *f = &procs[p - 1];
    if (read_frames(argv[p], f) != 0) continue;
    /* A frame mapped twice by one process counts once for it. */
    qsort(f->frames, f->n, sizeof *f->frames, by_frame);
    size_t kept = 0;
    for (size_t i = 0; i < f->n; i++)
      if (i == 0 || f->frames[i] != f->frames[i - 1]) f->frames[kept++] = f->frames[i];
    f->n = kept;
    for (size_t i = 0; i < f->n; i++) {
      if (!f->frames[i]) continue;
      nonzero = 1;
      if ((used + 1) * 2 > capacity) grow();
      size_t s = slot_of(f->frames[i]);
      if (!keys[s]) {
        keys[s] = f->frames[i];
        used++;
      }
      counts[s]++;
    }
  }
  if (!nonzero) return 2;
  for (int p = 1; p < argc; p++) {
    const Frames *f = &procs[p - 1];
    double kb = 0;
    for (size_t i = 0; i < f->n; i++)
      if (f->frames[i]) kb += page_size / 1024.0 / counts[slot_of(f->frames[i])];
    printf("%s %.0f\n", argv[p], kb);
  }
  return 0;
}
