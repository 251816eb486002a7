import { useEffect, useState } from "react";
import { getAppVersion } from "../../shared/bindings";
import { useGuardedAsync } from "../../shared/guardedAsync";

export function VersionFooter({ extra }: { extra?: string }) {
  const [version, setVersion] = useState<string | null>(null);
  const page = useGuardedAsync();
  useEffect(() => {
    void page.run(getAppVersion, (value) => {
      if (value) setVersion(String(value));
    });
    return () => void page.invalidate();
  }, [page]);
  if (!version && !extra) return null;
  return (
    <footer className="version-footer" data-testid="version-footer">
      {version ? <span data-user-text>{`v${version}`}</span> : null}
      {extra ? <span>{extra}</span> : null}
    </footer>
  );
}
