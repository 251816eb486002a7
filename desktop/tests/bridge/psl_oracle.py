"""Registrable domains of sample hosts by an independent public-suffix
implementation (Debian's publicsuffix2 over the system list), ICANN rules
only. Prints "host<TAB>domain" lines, "-" when the host is a suffix."""
import publicsuffix2

LIST = '/usr/share/publicsuffix/public_suffix_list.dat'
rules = []
icann = False
with open(LIST, encoding='utf-8') as f:
    for line in f:
        line = line.strip()
        if line.startswith('// ===BEGIN ICANN DOMAINS==='):
            icann = True
        elif line.startswith('// ===END ICANN DOMAINS==='):
            break
        elif icann and line and not line.startswith('//') and line.isascii():
            rules.append(line)

hosts = []
for i, rule in enumerate(rules):
    if rule.startswith('*.'):
        base = rule[2:]
        hosts += [base, 'x.' + base, 'y.x.' + base]
    elif rule.startswith('!'):
        base = rule[1:]
        hosts += [base, 'z.' + base]
    elif i % 25 == 0:
        hosts += [rule, 'a.' + rule, 'b.a.' + rule]

psl = publicsuffix2.PublicSuffixList(LIST)
for host in hosts:
    if '.' not in host:
        continue  # a single label stands for itself, whatever the list says
    suffix = psl.get_tld(host, wildcard=True)
    if suffix is None or suffix == host:
        print(host + '\t-')
    else:
        label = host[:-len(suffix) - 1].split('.')[-1]
        print(host + '\t' + label + '.' + suffix)
