type ClassValue = string | null | undefined | false | ClassValue[] | Record<string, boolean | null | undefined>;

function collect(value: ClassValue, out: string[]): void {
  if (!value) return;
  if (typeof value === "string") {
    out.push(...value.split(/\s+/).filter(Boolean));
  } else if (Array.isArray(value)) {
    for (const item of value) collect(item, out);
  } else {
    for (const [name, on] of Object.entries(value)) if (on) collect(name, out);
  }
}

// Utility classes of one family ("u-mt-2", "u-mt-4") override each other: the
// family is the name up to its last dash.
function family(name: string): string | null {
  const match = /^(u-[a-z]+(?:-[a-z]+)*?)-[^-]+$/.exec(name);
  return match ? match[1] : null;
}

/** Joins class names; for utility classes of one family the later one wins. */
export function mergeClassNames(...values: ClassValue[]): string {
  const names: string[] = [];
  collect(values, names);
  const lastOfFamily = new Map<string, number>();
  names.forEach((name, index) => {
    const key = family(name);
    if (key) lastOfFamily.set(key, index);
  });
  const seen = new Set<string>();
  const result: string[] = [];
  names.forEach((name, index) => {
    const key = family(name);
    if (key && lastOfFamily.get(key) !== index) return;
    if (seen.has(name)) return;
    seen.add(name);
    result.push(name);
  });
  return result.join(" ");
}
