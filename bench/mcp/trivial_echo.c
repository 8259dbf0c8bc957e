/* The baseline for the bridge's process figures: reads lines and answers each with one line of
 * a fixed size (argv[1] bytes, default 64), written like the bridge writes (reply, then the line
 * feed). No start-up work at all. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    size_t size = argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 64;
    if (size < 8) size = 8;
    char* reply = malloc(size);
    if (reply == NULL) return 1;
    memset(reply, 'x', size);
    memcpy(reply, "{\"r\":\"", 6);
    memcpy(reply + size - 2, "\"}", 2);
    char buffer[65536];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') continue;
            if (write(1, reply, size) != (ssize_t)size || write(1, "\n", 1) != 1) return 1;
        }
    }
    free(reply);
    return 0;
}
