/* Two sessions of the library in one C program: each thread updates its own
   virtual device, at the same time, and each run must be read back equal.
   Also the settings a session refuses before it touches anything.
   Usage: two_sessions_test SIM_PROGRAM WORK_DIRECTORY */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "Kelvor_MCU_Update_Ext.h"

extern char** environ;

static int failures = 0;

#define CHECK(condition, ...)                                      \
  do {                                                             \
    if (!(condition)) {                                            \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
      fprintf(stderr, __VA_ARGS__);                                \
      fprintf(stderr, "\n");                                       \
      ++failures;                                                  \
    }                                                              \
  } while (0)

static pid_t Spawn(char* const argv[]) {
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0) return -1;
  return pid;
}

static int WaitForPath(const char* path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat info;
    if (stat(path, &info) == 0) return 1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}

struct Device {
  char port[512];
  char trace[512];
  const char* image;
  int32_t connect;
  int32_t load;
  int32_t update;
  MCU_Session_Proof proof;
  int reports;
  int last_ending;
  int32_t last_stage;
};

static void MCU_UPDATE_CALL OnProgress(void* context, const MCU_Session_Progress* progress) {
  struct Device* device = (struct Device*)context;
  ++device->reports;
  device->last_ending = progress->ending;
  device->last_stage = progress->stage;
}

static void* Update(void* argument) {
  struct Device* device = (struct Device*)argument;
  MCU_Session_Settings settings;
  memset(&settings, 0, sizeof settings);
  settings.size = sizeof settings;
  settings.port = device->port;
  settings.trace = device->trace;
  settings.retries = 1;
  settings.progress = OnProgress;
  settings.progress_context = device;
  MCU_Session* session = NULL;
  if (MCU_Session_Create(&settings, &session) != MCU_SESSION_OK) return NULL;
  device->connect = MCU_Session_Connect(session);
  char version[9] = {0};
  device->load = MCU_Session_LoadFile(session, device->image, version, sizeof version);
  memset(&device->proof, 0, sizeof device->proof);
  device->proof.size = sizeof device->proof;
  if (device->connect == MCU_CONNECT_OK && device->load == MCU_LOAD_OK) {
    device->update = MCU_Session_Update(session, 1, &device->proof);
  }
  MCU_Session_Destroy(session);
  return NULL;
}

static void RefusedSettings(void) {
  struct {
    const char* port;
    const char* unlock_word;
    const char* finish_seal;
    int32_t expected;
  } rows[] = {
      {NULL, NULL, NULL, MCU_SESSION_BAD_SETTINGS},
      {"", NULL, NULL, MCU_SESSION_BAD_SETTINGS},
      {"socket://no-port-given", NULL, NULL, MCU_SESSION_BAD_PORT_NAME},
      {"/dev/null", "SHORT", NULL, MCU_SESSION_BAD_UNLOCK_WORD},
      {"/dev/null", NULL, "00", MCU_SESSION_BAD_FINISH_SEAL},
      {"/dev/null", "OPEN42", "000102030405060708090a0b0c0d0eFF", MCU_SESSION_OK},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    MCU_Session_Settings settings;
    memset(&settings, 0, sizeof settings);
    settings.size = sizeof settings;
    settings.port = rows[i].port;
    settings.unlock_word = rows[i].unlock_word;
    settings.finish_seal = rows[i].finish_seal;
    MCU_Session* session = NULL;
    const int32_t result = MCU_Session_Create(&settings, &session);
    CHECK(result == rows[i].expected, "row %u: %d (%s)", (unsigned)i, (int)result,
          MCU_Session_ResultText(MCU_OP_SESSION, result));
    CHECK((session != NULL) == (result == MCU_SESSION_OK), "row %u: handle only on success", (unsigned)i);
    MCU_Session_Destroy(session);
  }
  /* A caller that knows an older, shorter struct: the fields it lacks are zero. */
  MCU_Session_Settings old;
  memset(&old, 0, sizeof old);
  old.size = (uint32_t)(offsetof(MCU_Session_Settings, port) + sizeof old.port);
  old.port = "/dev/null";
  old.unlock_word = "SHORT"; /* past its size: never read */
  MCU_Session* session = NULL;
  CHECK(MCU_Session_Create(&old, &session) == MCU_SESSION_OK, "a shorter settings struct is taken");
  MCU_Session_Destroy(session);
  /* One that ends inside the port is refused: it does not hold the port whole. */
  session = NULL;
  old.size = (uint32_t)(offsetof(MCU_Session_Settings, port) + sizeof old.port - 1);
  CHECK(MCU_Session_Create(&old, &session) == MCU_SESSION_BAD_SETTINGS && session == NULL,
        "a settings struct without room for the port is refused");
  CHECK(MCU_Session_Connect(NULL) == MCU_SESSION_NULL_ARGUMENT, "a null session");
  CHECK(strcmp(MCU_Session_ResultText(MCU_OP_SESSION, 12345), "unknown result") == 0, "an unknown result");
  MCU_Session_Destroy(session);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SIM_PROGRAM WORK_DIRECTORY\n", argv[0]);
    return 2;
  }
  alarm(240); /* a hang fails the test instead of stalling the run */
  const char* sim = argv[1];
  const char* dir = argv[2];

  RefusedSettings();

  char image[512];
  snprintf(image, sizeof image, "%s/image.BIN", dir);
  char* make_argv[] = {(char*)sim, "--make-image", image, "--app-size", "32768", NULL};
  pid_t maker = Spawn(make_argv);
  int status = 0;
  CHECK(maker > 0 && waitpid(maker, &status, 0) == maker && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "making the image");

  struct Device devices[2];
  pid_t sims[2];
  for (int i = 0; i < 2; ++i) {
    memset(&devices[i], 0, sizeof devices[i]);
    snprintf(devices[i].port, sizeof devices[i].port, "%s/device%d", dir, i);
    snprintf(devices[i].trace, sizeof devices[i].trace, "%s/wire%d.log", dir, i);
    devices[i].image = image;
    unlink(devices[i].port);
    char* sim_argv[] = {(char*)sim, "--link", devices[i].port, "--mode", "0", NULL};
    sims[i] = Spawn(sim_argv);
    CHECK(sims[i] > 0 && WaitForPath(devices[i].port), "virtual device %d", i);
  }

  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) pthread_create(&threads[i], NULL, Update, &devices[i]);
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);

  for (int i = 0; i < 2; ++i) {
    const struct Device* d = &devices[i];
    CHECK(d->connect == MCU_CONNECT_OK, "device %d: connect %d", i, (int)d->connect);
    CHECK(d->load == MCU_LOAD_OK, "device %d: load %d", i, (int)d->load);
    CHECK(d->update == MCU_SESSION_OK, "device %d: update %d (%s), stage %d ending %d", i, (int)d->update,
          MCU_Session_ResultText(MCU_OP_SESSION, d->update), (int)d->last_stage, d->last_ending);
    CHECK(d->proof.verified && d->proof.info_block_read_back, "device %d: not read back", i);
    CHECK(d->last_ending == MCU_ENDING_SUCCEEDED && d->reports > 64, "device %d: %d reports", i, d->reports);
    /* Each session traced its own wire into its own file. */
    struct stat info;
    CHECK(stat(d->trace, &info) == 0 && info.st_size > 0, "device %d: no trace", i);
  }

  for (int i = 0; i < 2; ++i) {
    if (sims[i] > 0) {
      kill(sims[i], SIGTERM);
      waitpid(sims[i], &status, 0);
    }
  }
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
