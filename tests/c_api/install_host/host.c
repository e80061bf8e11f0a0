/* The smallest host: allocates and releases one record through the
 * installed library. */
#include <stdio.h>

#include <vlim.h>

int main(void) {
  VlimMessageBox* box = vlim_malloc_message_box();
  const int ok = box != NULL && box->direction == 1 && box->sent_status == 30;
  vlim_free_message_box(box);
  if (!ok) {
    fprintf(stderr, "unexpected message defaults\n");
    return 1;
  }
  return 0;
}
