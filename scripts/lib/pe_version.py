# Prints a Windows program's or library's version block, its fixed version
# numbers and its manifest's version, one KEY=VALUE a line (pefile, from
# Debian's python3-pefile). Used by scripts/test-windows.sh.
import sys, re, pefile
pe = pefile.PE(sys.argv[1])
out = {}
for info in getattr(pe, 'FileInfo', None) or []:
    for entry in info:
        if getattr(entry, 'Key', b'') == b'StringFileInfo':
            for table in entry.StringTable:
                for key, value in table.entries.items():
                    out[key.decode()] = value.decode()
if hasattr(pe, 'VS_FIXEDFILEINFO'):
    fixed = pe.VS_FIXEDFILEINFO[0]
    four = lambda ms, ls: '%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    out['FixedFileVersion'] = four(fixed.FileVersionMS, fixed.FileVersionLS)
    out['FixedProductVersion'] = four(fixed.ProductVersionMS, fixed.ProductVersionLS)
resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE') else []
for kind in resources:
    if kind.id != pefile.RESOURCE_TYPE['RT_MANIFEST']:
        continue
    for name in kind.directory.entries:
        for language in name.directory.entries:
            text = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size).decode('utf-8', 'replace')
            match = re.search(r'<assemblyIdentity[^>]*?\sversion="([^"]+)"', text)
            if match:
                out['ManifestVersion'] = match.group(1)
for key in sorted(out):
    print(f'{key}={out[key]}')
