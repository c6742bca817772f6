/* The memory a program pays for Debian's libcurl before any code of ours: resident set after
 * start, after curl_global_init, and after one HTTPS GET (argv[1], CA file argv[2]). */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

/* Copies the kernel's own lines for total, anonymous and file-backed resident memory, each
   prefixed with the stage name. */
static void report(const char* when) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    while (status && fgets(line, sizeof line, status))
        if (!strncmp(line, "VmRSS:", 6) || !strncmp(line, "RssAnon:", 8) ||
            !strncmp(line, "RssFile:", 8))
            printf("%-12s %s", when, line);
    if (status) fclose(status);
}

/* Returning the full byte count tells libcurl that the data was taken; another number would end
   the transfer with a write error. Nothing is kept, so the body does not add to the figures. */
static size_t discard(void* data, size_t size, size_t count, void* user) {
    (void)data;
    (void)user;
    return size * count;
}

/* Distinct shared objects mapped, the loader's included. */
static int count_libraries(void) {
    static char seen[128][256];
    int count = 0;
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[512];
    while (maps && fgets(line, sizeof line, maps)) {
        char* path = strchr(line, '/');
        /* Anonymous mappings have no path, and other mapped files are not libraries. */
        if (!path || !strstr(path, ".so")) continue;
        path[strcspn(path, "\n")] = 0;
        int known = 0;
        /* A library is mapped in several segments, so its path appears on several lines but counts
           once. */
        for (int i = 0; i < count && !known; i++) known = !strcmp(seen[i], path);
        if (!known && count < 128) snprintf(seen[count++], sizeof seen[0], "%s", path);
    }
    if (maps) fclose(maps);
    return count;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: curl_floor URL CAFILE\n");
        return 2;
    }
    report("start");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    report("initialised");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
    /* Without a callback libcurl would write the body to standard output, among the figures. */
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        fprintf(stderr, "GET %s: %s\n", argv[1], curl_easy_strerror(code));
        return 1;
    }
    report("one GET");
    /* Counted after the last report, so the table of seen paths stays out of the memory figures. */
    printf("shared libraries: %d\n", count_libraries());
    curl_easy_cleanup(curl);
    return 0;
}
