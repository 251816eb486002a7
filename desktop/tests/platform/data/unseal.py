# Opens a sealed blob with the cryptography package: unseal.py KEYFILE BLOBFILE AAD
import sys
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

key = open(sys.argv[1], "rb").read()
blob = open(sys.argv[2], "rb").read()
assert blob[0] == 1
sys.stdout.write(ChaCha20Poly1305(key).decrypt(blob[1:13], blob[13:], sys.argv[3].encode()).hex())
