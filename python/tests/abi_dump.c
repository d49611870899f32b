/* Prints the extension header's structures as the C compiler lays them out,
 * as JSON, so that the Python package's ctypes copies can be held to them. */
#include <stddef.h>
#include <stdio.h>

#include "Kelvor_MCU_Update_Ext.h"

/* Each flag says whether the next struct or field is the first in its object, so that no comma
   goes before it; begin sets first_field again, so each struct's field list starts without a
   comma. */
static int first_struct = 1;
static int first_field = 1;

/* Opens the struct's object and its "fields" object and leaves both open; end must follow the
   struct's FIELD calls to close them. */
static void begin(const char* name, size_t size) {
  printf("%s\"%s\": {\"size\": %zu, \"fields\": {", first_struct ? "" : ", ", name, size);
  first_struct = 0;
  first_field = 1;
}

/* Prints one member as name: [offset, size]; for example, a 4-byte member at offset 8 prints
   "value_1": [8, 4]. */
static void field(const char* name, size_t offset, size_t size) {
  printf("%s\"%s\": [%zu, %zu]", first_field ? "" : ", ", name, offset, size);
  first_field = 0;
}

static void end(void) { printf("}}"); }

/* The sizeof operand is not evaluated, so the null pointer is never dereferenced; #member makes
   the JSON key the member's C spelling. */
#define FIELD(type, member) field(#member, offsetof(type, member), sizeof(((type*)0)->member))

/* Writes a single JSON object on one line, with the structs in the order below, each holding its
   size and its fields' offsets and sizes. */
int main(void) {
  printf("{");
  begin("MCU_Update_DeviceInfo", sizeof(MCU_Update_DeviceInfo));
  FIELD(MCU_Update_DeviceInfo, text_a);
  FIELD(MCU_Update_DeviceInfo, text_b);
  FIELD(MCU_Update_DeviceInfo, text_c);
  FIELD(MCU_Update_DeviceInfo, text_d);
  FIELD(MCU_Update_DeviceInfo, text_e);
  FIELD(MCU_Update_DeviceInfo, byte_e);
  FIELD(MCU_Update_DeviceInfo, value_1);
  FIELD(MCU_Update_DeviceInfo, value_2);
  FIELD(MCU_Update_DeviceInfo, value_3);
  FIELD(MCU_Update_DeviceInfo, value_4);
  end();
  begin("MCU_Update_LineCounters", sizeof(MCU_Update_LineCounters));
  FIELD(MCU_Update_LineCounters, stray_replies);
  FIELD(MCU_Update_LineCounters, time_outs);
  end();
  begin("MCU_Session_Identity", sizeof(MCU_Session_Identity));
  FIELD(MCU_Session_Identity, size);
  FIELD(MCU_Session_Identity, port);
  FIELD(MCU_Session_Identity, id_text);
  FIELD(MCU_Session_Identity, mode);
  FIELD(MCU_Session_Identity, info);
  end();
  begin("MCU_Session_Progress", sizeof(MCU_Session_Progress));
  FIELD(MCU_Session_Progress, size);
  FIELD(MCU_Session_Progress, stage);
  FIELD(MCU_Session_Progress, result);
  FIELD(MCU_Session_Progress, percent);
  FIELD(MCU_Session_Progress, done);
  FIELD(MCU_Session_Progress, total);
  FIELD(MCU_Session_Progress, retry);
  FIELD(MCU_Session_Progress, rewrote);
  FIELD(MCU_Session_Progress, rewrite);
  FIELD(MCU_Session_Progress, proving);
  FIELD(MCU_Session_Progress, ending);
  end();
  begin("MCU_Session_Proof", sizeof(MCU_Session_Proof));
  FIELD(MCU_Session_Proof, size);
  FIELD(MCU_Session_Proof, proving);
  FIELD(MCU_Session_Proof, verified);
  FIELD(MCU_Session_Proof, info_block_read_back);
  FIELD(MCU_Session_Proof, stray_replies);
  FIELD(MCU_Session_Proof, time_outs);
  FIELD(MCU_Session_Proof, retries);
  end();
  begin("MCU_Session_Settings", sizeof(MCU_Session_Settings));
  FIELD(MCU_Session_Settings, size);
  FIELD(MCU_Session_Settings, port);
  FIELD(MCU_Session_Settings, unlock_word);
  FIELD(MCU_Session_Settings, finish_seal);
  FIELD(MCU_Session_Settings, trace);
  FIELD(MCU_Session_Settings, trace_max);
  FIELD(MCU_Session_Settings, retries);
  FIELD(MCU_Session_Settings, progress);
  FIELD(MCU_Session_Settings, progress_context);
  end();
  printf("}\n");
  return 0;
}
