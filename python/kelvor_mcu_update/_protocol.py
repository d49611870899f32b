"""The device family's image and flash layout, as the library and the command line have it.

The tests hold each value to DLL_source/protocol/protocol.h (and the image
size limit to cli/image_facts.h).
"""

FLASH_BASE = 0x08000000
APP_IMAGE_OFFSET = 0x10000  # the 64 KiB boot area comes first in an image
APP_FLASH_ADDRESS = FLASH_BASE + APP_IMAGE_OFFSET
INFO_BLOCK_OFFSET = 0xFFE0  # the version text begins the info block
INFO_BLOCK_LENGTH = 16
VERSION_TEXT_LENGTH = 8
BLOCK_SIZE = 512
FAMILY_CODE = "KV520"
FAMILY_CODE_LENGTH = 5
BOARD_CODE = "KVB-520"
MODE_APPLICATION = 0
MODE_UPDATE = 1

# A flat image larger than this is more than the flash of any device of the family.
FLAT_IMAGE_LIMIT = 16 * 1024 * 1024
