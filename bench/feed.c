/*
 * feed FILE PROGRAM: runs PROGRAM with FILE as its standard input. The wall
 * time runner starts commands with standard input closed to them, and the
 * body pages need a body; the floor and the peers of those pages are started
 * through this too, so that all of them pay the same for it.
 */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) return 2;
  close(fd);
  execv(argv[2], argv + 2);
  return 127;
}
